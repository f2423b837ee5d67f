/*
 * Scans a build context in one pass and reads its files in a later one, and separately finds and
 * loads a project's manifest and lockfile. walk_build_context applies the ignore patterns and
 * records each kept file's size, mode and identity, along with the identity of every directory it
 * enters. read_build_context takes that scan, opens everything again relative to its parent's
 * descriptor and stops if an identity, type or size no longer matches. The visitor therefore gets
 * bytes only from files that still fit the scan the limits were checked against.
 */
#include "edges/image/context_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "domain/image/ignore_patterns.hpp"
#include "domain/json/utf8.hpp"
#include "domain/result.hpp"
#include "edges/files/fd.hpp"

namespace quorvel::edges {
namespace {

using edges::Fd;

using image::ContextFile;
using image::ContextScan;
using image::FileIdentity;

std::string os_error(int err) { return std::system_category().message(err); }

// Device and inode together identify a file whatever its name, so comparing two of these shows
// whether a path still leads to what was seen before.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string join(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

Error read_refusal(std::string_view path, std::string_view why) {
  return Error::invalid_arg("could not read " + std::string(path) + ": " + std::string(why));
}

Error changed(std::string_view path) { return read_refusal(path, "it changed while the build context was read"); }

// Reads at most `limit` bytes from `fd` into `out`; the count, or -errno.
long long read_up_to(int fd, std::string& out, std::size_t limit) {
  // The string is sized to the limit so that reads land in it directly, and cut to the real count
  // at the end. A count below limit means the end of the file was reached, since short reads are
  // continued; callers rely on this.
  out.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -static_cast<long long>(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return static_cast<long long>(got);
}

// The directory's entry names in byte order, or the errno of the listing.
Result<std::vector<std::string>> list_names(int dirfd, const std::string& shown) {
  // closedir also closes the descriptor given to fdopendir, so the stream gets a duplicate and the
  // caller's dirfd stays usable for openat and fstatat. Both share one read position, so a dirfd
  // should be listed only once.
  Fd dup{::dup(dirfd)};
  if (!dup) return Error::invalid_arg("could not list " + shown + ": " + os_error(errno));
  DIR* dir = ::fdopendir(dup.get());
  if (!dir) return Error::invalid_arg("could not list " + shown + ": " + os_error(errno));
  dup.release();  // the directory stream owns it now
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure, and only an errno cleared beforehand
    // tells them apart. It is saved before closedir can change it.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      int err = errno;
      ::closedir(dir);
      if (err) return Error::invalid_arg("could not list " + shown + ": " + os_error(err));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// State of one walk, shared by all levels of the recursion in dir. root, patterns and
// any_exception must be set before the first call, because they decide what is entered and kept;
// total runs over the whole tree, not per directory.
struct Walk {
  std::string root;
  std::vector<image::IgnorePattern> patterns;
  bool any_exception = false;
  ContextScan scan;
  std::uint64_t total = 0;

  // Records one directory's accepted entries in scan and recurses into its subdirectories. prefix
  // is relative to the root and empty there. Entries are looked up through dirfd, not by full
  // path, so a directory renamed higher up cannot redirect the lookup. Each level keeps its
  // descriptor open until its subtree is done.
  Result<void> dir(int dirfd, const std::string& prefix) {
    const std::string shown = join(root, prefix);
    QV_TRY(names, list_names(dirfd, shown));
    for (const auto& name : names) {
      const std::string rel = prefix.empty() ? name : prefix + "/" + name;
      if (!json::is_valid_utf8(name)) {
        const std::string lossy = json::lossy_text_prefix(join(root, rel), static_cast<std::size_t>(-1) / 8);
        return Error::invalid_arg("the build context holds " + lossy +
                                  ", whose name is not UTF-8; a zip entry name is text. Rename it or exclude it in "
                                  ".dockerignore.");
      }
      // Only these names at the root are left out, whatever their type; "sub/Dockerfile" is an
      // ordinary context file. The artifact has its own "Dockerfile" entry, which a root file
      // would duplicate.
      if (prefix.empty() && (name == "Dockerfile" || name == "Dockerfile.dockerignore" || name == ".dockerignore")) {
        continue;
      }
      const std::string full = join(root, rel);
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return read_refusal(full, os_error(errno));
      const bool excluded = image::is_excluded(patterns, rel);
      if (S_ISDIR(st.st_mode)) {
        // An excluded directory can be skipped whole only if no pattern is an exception. With
        // "docs" and "!docs/a.md", docs has to be entered to find a.md, and each entry inside is
        // then matched by itself.
        if (excluded && !any_exception) continue;
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!sub) {
          if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return changed(full);
          return Error::invalid_arg("could not list " + full + ": " + os_error(errno));
        }
        struct stat opened {};
        if (::fstat(sub.get(), &opened) != 0) return read_refusal(full, os_error(errno));
        // The name may have been given to another directory between fstatat and openat; equal
        // identities show that the one opened is the one examined.
        if (!S_ISDIR(opened.st_mode) || identity_of(opened) != identity_of(st)) return changed(full);
        // Recorded even if the directory is excluded or holds nothing, because read_build_context
        // looks up every parent of a kept file in this list.
        scan.dirs.push_back({rel, identity_of(opened)});
        QV_CHECK(dir(sub.get(), rel));
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        if (!excluded) {
          scan.warnings.push_back("skipped " + rel +
                                  ": it is a symlink, which the build artifact cannot carry; copy the file it points "
                                  "to into the context instead");
        }
        continue;
      }
      if (excluded) continue;
      if (!S_ISREG(st.st_mode)) {
        scan.warnings.push_back("skipped " + rel +
                                ": it is not a regular file (a socket, FIFO or device), which the build artifact "
                                "cannot carry");
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // Excluded and skipped entries never get here, so only files that would be packed count
      // towards the ceiling.
      total += size;
      if (total > image::kContextCeilingBytes) {
        return Error::invalid_arg("the build context is over 5368709120 bytes (5 GiB) by " + rel +
                                  ", which is S3's limit for the single PutObject the artifact is uploaded with. "
                                  "Exclude what the Dockerfile does not copy in .dockerignore.");
      }
      scan.files.push_back({rel, image::entry_mode(static_cast<std::uint32_t>(st.st_mode & 0777)), size,
                            identity_of(st)});
    }
    return {};
  }
};

// The ignore file's patterns: "Dockerfile.dockerignore", else ".dockerignore",
// whichever is first a regular file; none without either.
Result<std::vector<image::IgnorePattern>> read_ignore_file(int rootfd, const std::string& root) {
  // The first regular file found is used alone: the two are not merged, even if the first holds no
  // patterns.
  for (const char* name : {"Dockerfile.dockerignore", ".dockerignore"}) {
    const std::string full = join(root, name);
    // O_NONBLOCK keeps the open from hanging on a FIFO of this name. Without O_NOFOLLOW, a symlink
    // to a regular file is followed.
    Fd fd(::openat(rootfd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      struct stat st {};
      // The open's errno was saved because fstatat may overwrite it. A regular file that cannot be
      // opened, say for lack of permission, must end the walk: passing over it would let in files
      // its patterns exclude. Other types are passed over.
      if (err != ENOENT && ::fstatat(rootfd, name, &st, 0) == 0 && S_ISREG(st.st_mode)) {
        return read_refusal(full, os_error(err));
      }
      continue;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return read_refusal(full, os_error(errno));
    if (!S_ISREG(st.st_mode)) continue;
    // Back to blocking reads: a regular file never blocks, and the flag is no
    // longer needed once the type is known.
    std::string text;
    // One byte past the limit is enough to tell: a file of 1048576 bytes is read whole and passes,
    // while a longer one yields 1048577 and is refused without reading the rest.
    const long long got = read_up_to(fd.get(), text, kIgnoreFileMaxBytes + 1);
    if (got < 0) return read_refusal(full, os_error(static_cast<int>(-got)));
    if (text.size() > kIgnoreFileMaxBytes) {
      return Error::invalid_arg("the ignore file " + full + " is over 1 MiB (1048576 bytes), more than an ignore "
                                "file this client reads holds. Shorten it to the patterns the build needs.");
    }
    if (!json::is_valid_utf8(text)) return read_refusal(full, "stream did not contain valid UTF-8");
    return image::parse_ignore_file(text, full);
  }
  return std::vector<image::IgnorePattern>{};
}

Error not_a_directory(const std::string& dir) {
  return Error::invalid_arg("the build context " + dir +
                            " is not a directory. Pass the directory the task's Dockerfile builds from.");
}

}  // namespace

Result<ContextScan> walk_build_context(const std::string& context_dir) {
  struct stat st {};
  if (::stat(context_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_a_directory(context_dir);
  Fd root(::open(context_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!root) return Error::invalid_arg("could not list " + context_dir + ": " + os_error(errno));
  struct stat opened {};
  if (::fstat(root.get(), &opened) != 0 || !S_ISDIR(opened.st_mode)) return not_a_directory(context_dir);

  Walk walk;
  walk.root = context_dir;
  QV_TRY(patterns, read_ignore_file(root.get(), context_dir));
  walk.patterns = std::move(patterns);
  for (const auto& p : walk.patterns) walk.any_exception = walk.any_exception || p.exception;
  walk.scan.root = context_dir;
  // The root is listed under the empty path, the key read_build_context uses to check the root it
  // opens again.
  walk.scan.dirs.push_back({"", identity_of(opened)});
  QV_CHECK(walk.dir(root.get(), ""));
  // Walk order is not path order: sorting names per directory puts "a/x" before "a.txt", while in
  // whole paths '.' sorts before '/'. The directory stack in read_build_context depends on path
  // order.
  QV_CHECK(image::check_and_sort_entries(walk.scan.files));
  return std::move(walk.scan);
}

Result<void> read_build_context(const ContextScan& scan, const ContextVisitor& visit) {
  if (scan.files.empty()) return {};
  // The keys are views into scan.dirs, so the scan must stay unchanged while this runs, the
  // visitor's calls included.
  std::unordered_map<std::string_view, FileIdentity> dirs;
  for (const auto& d : scan.dirs) dirs.emplace(d.path, d.identity);

  struct Open {
    std::string path;
    Fd fd;
  };
  // The open directories from the root down to the current one, so files with the same parent
  // reuse its descriptor. The root's empty path counts as above every file, so popping never
  // empties the stack.
  std::vector<Open> stack;
  {
    Fd root(::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0 || identity_of(st) != dirs[""]) return changed(scan.root);
    stack.push_back({"", std::move(root)});
  }

  std::string buffer;
  for (const auto& file : scan.files) {
    const std::string full = join(scan.root, file.path);
    const auto slash = file.path.rfind('/');
    const std::string_view parent =
        slash == std::string::npos ? std::string_view() : std::string_view(file.path).substr(0, slash);
    // Close the directories this file is not under; the files of one
    // directory's subtree are contiguous in path order.
    auto under = [&](std::string_view dir) {
      // The slash test keeps "lib" from counting as a parent of "library".
      return dir.empty() || parent == dir || (parent.size() > dir.size() && parent.substr(0, dir.size()) == dir &&
                                              parent[dir.size()] == '/');
    };
    while (!under(stack.back().path)) stack.pop_back();
    // Open the missing ones, each from its listed parent.
    while (stack.back().path.size() < parent.size()) {
      // Each turn opens one more path segment. For parent "a/b" with only the root open, from is 0
      // and next is "a"; then from is 2, segment is "b" and next is "a/b", which ends the loop.
      const std::string& top = stack.back().path;
      const std::size_t from = top.empty() ? 0 : top.size() + 1;
      const std::size_t end = parent.find('/', from);
      const std::string next(parent.substr(0, end));
      const std::string segment(parent.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
      Fd fd(::openat(stack.back().fd.get(), segment.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      auto listed = dirs.find(next);
      if (!fd || ::fstat(fd.get(), &st) != 0 || listed == dirs.end() || identity_of(st) != listed->second) {
        return changed(join(scan.root, next));
      }
      stack.push_back({next, std::move(fd)});
    }

    const std::string name = slash == std::string::npos ? file.path : file.path.substr(slash + 1);
    // O_NOFOLLOW makes a file since replaced by a symlink fail with ELOOP, and O_NONBLOCK keeps a
    // FIFO put in its place from blocking before the type check below.
    Fd fd(::openat(stack.back().fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return changed(full);
      return read_refusal(full, os_error(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return read_refusal(full, os_error(errno));
    if (!S_ISREG(st.st_mode) || identity_of(st) != file.identity) return changed(full);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Asking for one byte more than the scan's size shows growth as well as shrinking: for a file
    // listed with 100 bytes, both 101 and 99 are refused as changed.
    const long long got = read_up_to(fd.get(), buffer, static_cast<std::size_t>(file.size) + 1);
    if (got < 0) return read_refusal(full, os_error(static_cast<int>(-got)));
    if (static_cast<std::uint64_t>(got) != file.size) return changed(full);
    fd.reset();
    // The visitor sees the buffer only for this call, as the next file overwrites it. An error it
    // returns ends the pass and goes back to the caller.
    QV_CHECK(visit(file, buffer));
  }
  return {};
}

Result<std::optional<image::ProjectFiles>> check_dependency_files(const std::optional<std::string>& project_dir) {
  if (!project_dir) return std::optional<image::ProjectFiles>();
  const std::string& dir = *project_dir;
  auto is_file = [&](std::string_view name) {
    struct stat st {};
    // stat follows symlinks, so a link to a regular file counts. A failed stat of any kind counts
    // as the file not being there.
    return ::stat(join(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  std::vector<const image::EcosystemInfo*> found;
  for (const auto& row : image::kEcosystems) {
    // Half a pair is an error even if another ecosystem's pair is complete: package.json without
    // its lockfile fails a directory that also has pyproject.toml and uv.lock. The first such row
    // in table order is the one reported.
    const bool manifest = is_file(row.manifest);
    const bool lockfile = is_file(row.lockfile);
    if (manifest && !lockfile) {
      return Error(ErrorKind::Precondition,
                   dir + " has " + std::string(row.manifest) + " but no " + std::string(row.lockfile) +
                       ": the environment layer is keyed on the lockfile, so there is nothing to key on. Write one "
                       "with `" + std::string(row.lock_hint) + "` and rebuild.");
    }
    if (lockfile && !manifest) {
      return Error(ErrorKind::Precondition,
                   dir + " has " + std::string(row.lockfile) + " but no " + std::string(row.manifest) +
                       ": the install step reads both, so the layer could never build. This usually means a "
                       "partial copy of the project.");
    }
    if (manifest && lockfile) found.push_back(&row);
  }
  if (found.empty()) {
    return Error(ErrorKind::Precondition,
                 dir + " has no dependency files a project build understands. It looks for one manifest+lockfile "
                       "pair: pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock.");
  }
  if (found.size() > 1) {
    std::string names;
    for (const auto* row : found) names += (names.empty() ? "" : ", ") + std::string(row->lockfile);
    return Error(ErrorKind::Precondition,
                 dir + " has dependency files for more than one ecosystem (" + names +
                     "), and one image bakes one environment layer. Name the directory that owns the layer you "
                     "want baked.");
  }
  image::ProjectFiles files;
  files.ecosystem = found[0]->ecosystem;
  for (auto [name, out] : {std::pair{found[0]->manifest, &files.manifest}, std::pair{found[0]->lockfile, &files.lockfile}}) {
    const std::string path = join(dir, name);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error(ErrorKind::Precondition, "could not read " + path + ": " + os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error(ErrorKind::Precondition, "could not read " + path + ": " + os_error(errno));
    std::string bytes;
    // One byte more than the reported size lets the first read also prove the end: for 100 bytes
    // the chunk is 101, and a count of 100 stops the loop. If the file has grown and fills the
    // chunk, reading goes on in pieces of 65536 bytes until one comes back short.
    std::size_t chunk = static_cast<std::size_t>(st.st_size) + 1;
    while (true) {
      std::string more;
      const long long n = read_up_to(fd.get(), more, chunk);
      if (n < 0) return Error(ErrorKind::Precondition, "could not read " + path + ": " + os_error(static_cast<int>(-n)));
      bytes += more;
      if (static_cast<std::size_t>(n) < chunk) break;
      chunk = 1 << 16;
    }
    *out = std::move(bytes);
  }
  return std::optional<image::ProjectFiles>(std::move(files));
}

}  // namespace quorvel::edges
