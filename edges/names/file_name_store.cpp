/*
 * Keeps name records as JSON files and lets one writer at a time change them. Reads take no lock:
 * they check the store and its directories, then open the files directly. Changes go through a
 * FileWriter, which lock_writers hands out once it holds the lock file, and which keeps the lock
 * until it is destroyed. A store built with a refusal carries its message in refusal_, and usable
 * reports it before any directory is touched.
 */
#include "edges/names/file_name_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "app/names/state_dir.hpp"
#include "domain/json/utf8.hpp"
#include "domain/names/record_checks.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "edges/files/atomic_file.hpp"
#include "edges/files/fd.hpp"
#include "edges/names/private_directory.hpp"
#include "edges/names/process_state_dir.hpp"

namespace quorvel::names {
namespace {

using edges::Fd;

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// The cause appears in the message and again as the error's source, so it is copied into the text
// first and moved only afterwards.
Error file_error(std::string_view word, std::string_view path, std::string cause) {
  Error error(ErrorKind::Precondition,
              "could not " + std::string(word) + " name record " + std::string(path) + ": " + cause);
  error.with_source(Error(ErrorKind::Unexpected, std::move(cause)));
  return error;
}

Error os_file_error(std::string_view word, std::string_view path, int err) {
  return file_error(word, path, os_error_text(err));
}

Error unreadable(std::string_view path) {
  return Error(ErrorKind::Precondition, "name record " + std::string(path) +
                                            " is unreadable; the name stays taken until you inspect or delete "
                                            "that file");
}

// The whole content of a file as text, none when it does not exist. Never
// blocks on a FIFO or a device put where a record belongs.
Result<std::optional<std::string>> read_text(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<std::string>{};
    return os_file_error("read", path, err);
  }
  struct stat st {};
  // The type is taken from the open descriptor, not the path, so the file judged is the one read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return os_file_error("read", path, errno);
  if (S_ISDIR(st.st_mode)) return os_file_error("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return file_error("read", path, "not a regular file");
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before any byte arrives; that is no failure, so the read is
      // repeated.
      if (errno == EINTR) continue;
      return os_file_error("read", path, errno);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!json::is_valid_utf8(text)) return file_error("read", path, "stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

// Only the last dot counts, and a leading one starts no extension: "web.json" passes, while
// ".json" and "web.json.tmp" do not.
bool has_json_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && file_name.substr(dot + 1) == "json";
}

// The writer keeps a reference to its store, so the store must outlive it and must not be moved
// away while the writer is in use.
class FileWriter final : public NameStoreWriter {
 public:
  FileWriter(const FileNameStore& store, Fd lock) : store_(store), lock_(std::move(lock)) {}

  Result<void> create(const NameRecord& record) override {
    // The name becomes part of a path, so it is checked before the path is built.
    QV_CHECK(validate_vm_name(record.name));
    // Owner-only whatever the umask; the temporary is hidden and never ends
    // in ".json", so that no reader takes it for a record.
    const std::string file_name = record.name + ".json";
    if (int err = edges::replace_file(store_.directory(), file_name, record_file_text(record), 0600, edges::Flush::Yes))
      return os_file_error("write", store_.record_path(record.name), err);
    return {};
  }

  Result<bool> remove(std::string_view name) override {
    QV_CHECK(validate_vm_name(name));
    const std::string path = store_.record_path(name);
    if (::unlink(path.c_str()) == 0) return true;
    // A record that is already gone is an answer, not an error: false tells the caller that this
    // call deleted nothing.
    if (errno == ENOENT) return false;
    return os_file_error("delete", path, errno);
  }

 private:
  const FileNameStore& store_;
  Fd lock_;  // released by closing
};

}  // namespace

FileNameStore::FileNameStore(std::string names_directory, Duration lock_wait)
    : directory_(std::move(names_directory)), lock_wait_(lock_wait) {}

FileNameStore FileNameStore::in_state_dir(std::string_view state_dir, Duration lock_wait) {
  FileNameStore store(join_path(state_dir, "names"), lock_wait);
  // Setting the state directory makes trusted check it as well as the names directory.
  store.state_directory_ = std::string(state_dir);
  return store;
}

FileNameStore FileNameStore::refusing(std::string message) {
  FileNameStore store;
  store.refusal_ = std::move(message);
  return store;
}

// A failure to find the state directory is not returned here; it is kept in the store and comes
// back from its first operation.
FileNameStore FileNameStore::from_process() {
  auto state_dir = process_state_dir();
  if (!state_dir) return refusing(state_dir.error().message());
  return in_state_dir(*state_dir);
}

Result<void> FileNameStore::usable() const {
  if (refusal_) return Error(ErrorKind::Precondition, *refusal_);
  return {};
}

Result<void> FileNameStore::trusted() const {
  // The parent is judged too, because whoever can write there could replace the names directory as
  // a whole.
  if (!state_directory_.empty()) {
    QV_CHECK(check_private_directory("state directory", state_directory_));
  }
  return check_private_directory("names directory", directory_);
}

std::string FileNameStore::record_path(std::string_view name) const {
  return join_path(directory_, std::string(name) + ".json");
}

Result<std::optional<NameRecord>> FileNameStore::read(std::string_view name) const {
  QV_CHECK(usable());
  QV_CHECK(validate_vm_name(name));
  QV_CHECK(trusted());
  const std::string path = record_path(name);
  QV_TRY(text, read_text(path));
  if (!text) return std::optional<NameRecord>{};
  auto record = parse_record_file(*text);
  // A record that does not parse is an error rather than an empty result, since an empty result
  // would make the name look free.
  if (!record) return unreadable(path);
  return std::optional<NameRecord>(std::move(record).value());
}

Result<std::vector<NameRecord>> FileNameStore::list() const {
  QV_CHECK(usable());
  QV_CHECK(trusted());
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) {
    if (errno == ENOENT) return std::vector<NameRecord>{};
    return os_file_error("list", directory_, errno);
  }
  std::vector<std::string> files;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    if (has_json_extension(entry->d_name)) files.push_back(join_path(directory_, entry->d_name));
  }
  ::closedir(dir);
  std::vector<NameRecord> records;
  for (const std::string& path : files) {
    auto text = read_text(path);
    // One bad file must not hide the others, so list passes over a record it cannot read or parse,
    // where read would report it. A file deleted since the directory was read is skipped the same
    // way.
    if (!text || !*text) continue;
    auto record = parse_record_file(**text);
    if (record) records.push_back(std::move(record).value());
  }
  // readdir gives no useful order, so sorting by name makes the listing repeatable.
  std::stable_sort(records.begin(), records.end(),
                   [](const NameRecord& a, const NameRecord& b) { return a.name < b.name; });
  return records;
}

Result<std::unique_ptr<NameStoreWriter>> FileNameStore::lock_writers(bool make_directory) {
  QV_CHECK(usable());
  // Judged before anything is made in them, and again once the names
  // directory exists.
  QV_CHECK(trusted());
  if (make_directory) {
    if (int err = make_directories(directory_, 0755)) return os_file_error("create", directory_, err);
    QV_CHECK(trusted());
  }
  const std::string lock_path = join_path(directory_, kLockFileName);
  // O_NOFOLLOW makes the open fail when the lock file's name is a link, so no file elsewhere is
  // created or locked through it.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    int err = errno;
    // Without a names directory there is no record to guard, so a caller that did not ask for one
    // gets a writer that holds no lock.
    if (err == ENOENT && !make_directory) return std::unique_ptr<NameStoreWriter>(new FileWriter(*this, Fd()));
    return Error(ErrorKind::Precondition,
                 "could not open the name-record lock " + lock_path + ": " + os_error_text(err));
  }
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait_.to_chrono();
  auto pause = std::chrono::milliseconds(1);
  // flock locks the open file description, so two writers in one process, each with its own open,
  // exclude each other just as two processes do.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      return Error(ErrorKind::Precondition,
                   "could not lock the name-record lock " + lock_path + ": " + os_error_text(err));
    }
    // The deadline is tested only after a failed try, so even a wait of zero makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error(ErrorKind::Precondition,
                   "the name-record lock " + lock_path + " is still held by another writer after " +
                       shortest_float(lock_wait_.as_secs_f64()) +
                       "s; try again once it is done, or find the process holding it");
    }
    std::this_thread::sleep_for(pause);
    // The pause doubles up to a ceiling: 1, 2, 4, 8, 16, then 20 ms each time, so a short hold is
    // noticed quickly and a long one costs few wakeups.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return std::unique_ptr<NameStoreWriter>(new FileWriter(*this, std::move(lock)));
}

}  // namespace quorvel::names
