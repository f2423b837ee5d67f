/*
 * Judges who can write a directory and creates missing ones. The check reads the path both as a
 * link and as its target, then compares the target's owner and write bits with the current user,
 * asking the user and group databases only when the group may write. Its refusals carry a shell
 * command, so paths put into one are quoted first. Creating directories is separate and judges no
 * permissions, so callers run the check themselves.
 */
#include "edges/names/private_directory.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quorvel::names {
namespace {

// The text as one word of a shell command: unchanged when nothing in it is
// special, else in single quotes.
std::string shell_word(std::string_view text) {
  // Empty text counts as special, because unquoted it would vanish from the command; it comes out
  // as two single quotes.
  bool plain = !text.empty();
  for (char c : text) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("/._+:@%,=-").find(c) != std::string_view::npos;
    plain = plain && safe;
  }
  if (plain) return std::string(text);
  std::string out = "'";
  // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
  // quote added and the string reopened: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  out += "'";
  return out;
}

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

// Room for the reentrant user and group lookups, grown while too small.
template <class Lookup>
bool with_buffer(Lookup lookup) {
  std::vector<char> buf(1024);
  for (;;) {
    const int rc = lookup(buf);
    // ERANGE means the buffer was too small. It doubles from 1024 bytes up to 1 MiB, after which
    // the lookup counts as failed.
    if (rc != ERANGE || buf.size() >= (1u << 20)) return rc == 0;
    buf.resize(buf.size() * 2);
  }
}

// The owner's private group: its primary group, named after it, with no
// other member.
bool is_private_group(uid_t owner, gid_t gid) {
  std::optional<std::string> user;
  gid_t primary = 0;
  with_buffer([&](std::vector<char>& buf) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(owner, &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found != nullptr) {
      user = pw.pw_name;
      primary = pw.pw_gid;
    }
    return rc;
  });
  // A failed user lookup leaves `user` empty, so the group counts as shared and its write bit
  // leads to a refusal.
  if (!user || primary != gid) return false;
  bool alone = false;
  with_buffer([&](std::vector<char>& buf) {
    group gr{};
    group* found = nullptr;
    const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
    if (rc == 0 && found != nullptr && *user == gr.gr_name) {
      alone = true;
      // The owner may be listed as a member of its own group; any other name ends the exemption.
      for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
        alone = alone && *user == *member;
    }
    return rc;
  });
  return alone;
}

}  // namespace

Result<void> check_private_directory(std::string_view role, const std::string& path) {
  struct stat link {};
  struct stat st {};
  if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  std::string judged = path;
  std::string subject = "the " + std::string(role) + " " + path;
  // For a link the message and the suggested command name the resolved target, since that is the
  // directory judged. If it cannot be resolved, the path as given stands in.
  if (S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      judged = real;
      std::free(real);
    }
    subject += " is a link to " + judged + ", which";
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return Error(ErrorKind::Precondition,
                 subject + " belongs to uid " + std::to_string(st.st_uid) + ", not to you (uid " + std::to_string(me) +
                     "), so its owner could plant a record that adopts a VM under a name you trust. Use a directory "
                     "of your own, or take this one over with `sudo chown " + std::to_string(me) + " " +
                     shell_word(judged) + "`");
  }
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  const bool group_writes = (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_uid, st.st_gid);
  if (others_write || group_writes) {
    return Error(ErrorKind::Precondition,
                 subject + " can be written by others (mode " + mode_text(st.st_mode) +
                     "), so anyone who can write there could plant a record that adopts a VM under a name you "
                     "trust. Run `chmod go-w " + shell_word(judged) + "` and try again");
  }
  return {};
}

int make_directories(const std::string& path, mode_t mode) {
  for (std::size_t end = 1; end <= path.size(); ++end) {
    // Each prefix that ends before a slash or at the end of the path is made in turn, parents
    // first: "/a//b" makes "/a", skips "/a/" and then makes "/a//b".
    if (end < path.size() && path[end] != '/') continue;
    const std::string prefix = path.substr(0, end);
    if (prefix.back() == '/') continue;  // a doubled slash
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // A directory that already exists is accepted whatever error mkdir gave, since a parent on a
    // read-only file system, say, may fail with something other than EEXIST.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST here means that something other than a directory has the name, which ENOTDIR says
    // more clearly.
    return err == EEXIST ? ENOTDIR : err;
  }
  return 0;
}

}  // namespace quorvel::names
