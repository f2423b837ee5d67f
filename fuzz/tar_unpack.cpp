// The unpacker download_dir streams the guest's tar archive into. Each input
// is unpacked into a fresh destination inside an otherwise empty scratch
// folder, and whatever the archive holds and whether it is read to its end or
// refused:
// - nothing lands beside the destination;
// - inside it there are only directories and regular files: no link, FIFO,
//   socket or device, no file with a second name, no set-user-id,
//   set-group-id or sticky bit, and no temporary left over;
// - once it finishes, every file there is one the unpacker reported, under
//   the reported name's components, with the size it reported last for that
//   name; every name reported is selected by a glob, has no ".git" component
//   and no "..".
// The globs depend on the input's length: everything, a few names, or none.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "domain/session/glob.hpp"
#include "domain/session/member_path.hpp"
#include "edges/files/archive_unpacker.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

constexpr std::string_view kScratchPrefix = "quorvel-fuzz-tar-";

// Where scratch folders go; those a crashed run of this target left behind
// (named after a process that is gone) are removed the first time.
const fs::path& scratch_base() {
  static const fs::path base = [] {
    std::error_code ec;
    fs::path b = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    for (const auto& entry : fs::directory_iterator(b, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kScratchPrefix)) continue;
      const std::string pid = name.substr(kScratchPrefix.size(), name.find('-', kScratchPrefix.size()) - kScratchPrefix.size());
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), ec);
    }
    return b;
  }();
  return base;
}

// A fresh scratch folder for one input: "quorvel-fuzz-tar-{pid}-XXXXXX".
fs::path new_scratch() {
  std::string pattern = (scratch_base() / (std::string(kScratchPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::vector<session::Glob> globs_for(std::size_t size) {
  static const std::vector<std::vector<std::string_view>> kSets = {{"**"}, {"*.txt", "keep/**", "a?"}, {}};
  std::vector<session::Glob> out;
  for (auto pattern : kSets[size % kSets.size()]) out.push_back(session::Glob::compile(pattern).value());
  return out;
}

std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

// `reported`: the files of an unpacking that finished; none after a refusal,
// whose files already written stay without a list.
void check_tree(const fs::path& root, const fs::path& dest,
                const std::optional<std::vector<session::DownloadedFile>>& reported,
                const std::vector<session::Glob>& globs) {
  // Beside the destination: nothing at all.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec))
    if (entry.path().filename() != dest.filename()) std::abort();
  if (ec) std::abort();

  // The last size reported for each landing place.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& file : reported.value_or(std::vector<session::DownloadedFile>{})) {
    if (session::has_git_component(file.path)) std::abort();
    const auto parts = session::member_components(file.path);
    if (!parts) std::abort();
    bool selected = false;
    for (const auto& glob : globs) selected = selected || glob.matches(file.path);
    if (!selected) std::abort();
    sizes[joined(*parts)] = file.size;
  }

  const fs::file_status status = fs::symlink_status(dest);
  if (!fs::exists(status)) {
    if (!sizes.empty()) std::abort();
    return;
  }
  if (!fs::is_directory(status)) std::abort();
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(dest, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) std::abort();
    if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) std::abort();
    const std::string name = it->path().filename().string();
    if (name.starts_with(".quorvel-part-")) std::abort();
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) std::abort();
    ++files;
    if (!reported) continue;
    const std::string relative = it->path().lexically_relative(dest).generic_string();
    auto found = sizes.find(relative);
    if (found == sizes.end() || found->second != static_cast<std::uint64_t>(st.st_size)) std::abort();
  }
  if (ec || (reported && files != sizes.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const fs::path root = new_scratch();
  const fs::path dest = root / "dest";
  std::error_code ec;

  const auto globs = globs_for(size);
  auto sink = edges::make_archive_unpacker(dest, globs);
  if (!sink.ok()) std::abort();
  // The archive in pieces whose sizes follow from the input.
  bool fed = true;
  std::size_t at = 0, length = size % 1021 + 1;
  while (at < size && fed) {
    const std::size_t n = std::min(length, size - at);
    fed = sink.value()->feed(std::string(archive.substr(at, n))).ok();
    at += n;
    length = length * 7 % 8191 + 1;
  }
  auto finished = sink.value()->finish();
  if (!fed && finished.ok()) std::abort();  // a failure is kept
  sink.value().reset();

  std::optional<std::vector<session::DownloadedFile>> reported;
  if (finished.ok()) reported = finished.value();
  check_tree(root, dest, reported, globs);
  if (!finished.ok() && finished.error().kind() != ErrorKind::InvalidArg) std::abort();
  fs::remove_all(root, ec);
  return 0;
}
