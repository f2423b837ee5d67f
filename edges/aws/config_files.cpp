/*
 * Works out where the AWS config and credentials files are, reads them and passes their text to
 * the profile parser. The home directory is resolved first, because both default paths and any
 * override starting with "~" depend on it. The environment and platform come in as arguments, so
 * Windows rules can be exercised on a POSIX host. A file that is absent or has no known location
 * becomes empty text, while one that exists but can't be read stops the load with an error.
 */
#include "edges/aws/config_files.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "edges/files/fd.hpp"
#endif

namespace quorvel::aws {
namespace {

// 16 * 2^20 = 16777216 bytes; a file of exactly this size is still accepted.
constexpr std::size_t kMaxProfileFileBytes = 16u << 20;

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

char separator(HostPlatform platform) { return platform == HostPlatform::Windows ? '\\' : '/'; }

// Windows paths may use either slash, so both are recognised there, although paths built here are
// joined with a backslash.
bool is_separator(char c, HostPlatform platform) {
  return c == '/' || (platform == HostPlatform::Windows && c == '\\');
}

std::optional<std::string> default_location(std::optional<std::string_view> home, HostPlatform platform,
                                            std::string_view file) {
  if (!home) return std::nullopt;
  std::string out(*home);
  char sep = separator(platform);
  // Avoids a doubled separator: "/home/u" gives "/home/u/.aws/config", and "/" gives
  // "/.aws/config".
  if (out.empty() || !is_separator(out.back(), platform)) out.push_back(sep);
  out.append(".aws").push_back(sep);
  out.append(file);
  return out;
}

std::optional<std::string> location(const EnvLookup& env, std::string_view variable,
                                    const std::optional<std::string>& home, HostPlatform platform,
                                    std::string_view file) {
  // An override that is set is final. If it starts with "~" and no home is known, the result is
  // none; the default location is not tried instead.
  if (auto v = non_empty(env, variable)) return expand_home(*v, home, platform);
  return default_location(home, platform, file);
}

Error read_failure(const std::string& path, std::string_view why) {
  return Error(ErrorKind::Credentials, "could not read the AWS profile file " + path + ": " + std::string(why));
}

}  // namespace

std::optional<std::string> home_directory(const EnvLookup& env, HostPlatform platform,
                                          std::optional<std::string_view> fallback) {
  if (auto h = non_empty(env, "HOME")) return h;
  if (platform == HostPlatform::Windows) {
    if (auto h = non_empty(env, "USERPROFILE")) return h;
    auto drive = non_empty(env, "HOMEDRIVE");
    auto path = non_empty(env, "HOMEPATH");
    if (drive && path) return *drive + *path;
  }
  if (fallback && !fallback->empty()) return std::string(*fallback);
  return std::nullopt;
}

std::optional<std::string> expand_home(std::string_view path, std::optional<std::string_view> home,
                                       HostPlatform platform) {
  // Paths that need no home are returned before home is looked at, so an absolute override works
  // even when no home is known.
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && !is_separator(path[1], platform)) return std::string(path);  // "~user/...": left alone
  if (!home) return std::nullopt;
  std::string out(*home);
  std::string_view rest = path.substr(1);
  // With home "/" and path "~/x", the rest is "/x"; dropping its slash gives "/x" instead of
  // "//x". With home "/home/u" the slash is kept, giving "/home/u/x".
  if (!rest.empty() && !out.empty() && is_separator(out.back(), platform)) rest.remove_prefix(1);
  out.append(rest);
  return out;
}

ProfileFileLocations locate_profile_files(const EnvLookup& env, HostPlatform platform,
                                          std::optional<std::string_view> fallback_home) {
  ProfileFileLocations out;
  std::optional<std::string> home = home_directory(env, platform, fallback_home);
  out.config = location(env, "AWS_CONFIG_FILE", home, platform, "config");
  out.credentials = location(env, "AWS_SHARED_CREDENTIALS_FILE", home, platform, "credentials");
  out.profile = non_empty(env, "AWS_PROFILE").value_or(std::string(kDefaultProfileName));
  return out;
}

std::optional<std::string> process_env(std::string_view name) {
  // The name is copied because getenv needs a terminated string and a string_view does not promise
  // one. The value is copied too, as later changes to the environment may invalidate the pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> user_database_home() {
#ifdef _WIN32
  return std::nullopt;
#else
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no figure to give, so 16384 bytes is the starting guess.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // ERANGE means the buffer was too small. It doubles until it has reached at least 1 MiB, so from
  // 16384 there are at most six retries; any other outcome ends the loop.
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buf, so the text must be copied out before buf is destroyed.
  return std::string(found->pw_dir);
#endif
}

ProfileFileLocations locate_profile_files_from_process() {
  EnvLookup env = [](std::string_view name) { return process_env(name); };
  // The user database is asked only when the environment names no home.
  std::optional<std::string> fallback;
  if (!home_directory(env, current_platform())) fallback = user_database_home();
  return locate_profile_files(env, current_platform(), fallback);
}

Result<std::optional<std::string>> read_profile_file(const std::string& path) {
#ifdef _WIN32
  return read_failure(path, "reading files is not supported on this platform");
#else
  const edges::Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!file) {
    // Saved at once, since later calls may overwrite errno. ENOTDIR means part of the path is not
    // a directory, so the file can't exist and counts as missing, just like ENOENT.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>{};
    return read_failure(path, std::generic_category().message(err));
  }
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failure(path, std::generic_category().message(errno));
  // Opening a directory read-only succeeds on POSIX systems, so it has to be caught here to get a
  // clear message.
  if (S_ISDIR(st.st_mode)) return read_failure(path, "it is a directory");
  std::string text;
  // The reported size only allows an early refusal and a single allocation. Pipes and other
  // special files have no useful size, and a file can grow, so the loop below counts again.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxProfileFileBytes) return read_failure(path, "larger than 16 MiB");
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return read_failure(path, std::generic_category().message(errno));
    }
    if (n == 0) break;
    // Tested before appending, so text never grows past the limit whatever size was reported.
    if (text.size() + static_cast<std::size_t>(n) > kMaxProfileFileBytes)
      return read_failure(path, "larger than 16 MiB");
    text.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
#endif
}

Result<ProfileSet> load_profile_files(const ProfileFileLocations& locations) {
  std::string config_text;
  std::string credentials_text;
  if (locations.config) {
    // A read failure in the config file returns here, before the credentials file is opened.
    QV_TRY(text, read_profile_file(*locations.config));
    if (text) config_text = std::move(*text);
  }
  if (locations.credentials) {
    QV_TRY(text, read_profile_file(*locations.credentials));
    if (text) credentials_text = std::move(*text);
  }
  // The last two arguments describe each source, with its path when one is known.
  return parse_profile_files(config_text, credentials_text,
                             locations.config ? "the AWS config file " + *locations.config : "the AWS config file",
                             locations.credentials ? "the AWS credentials file " + *locations.credentials
                                                   : "the AWS credentials file");
}

}  // namespace quorvel::aws
