// Name records on disk: the name rules, the state directory, the record
// files' bytes and bits, writes that never lose a record, the writer lock
// between processes, and the registry's import and adopt checks.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/names/registry.hpp"
#include "app/names/state_dir.hpp"
#include "app/ports/name_store.hpp"
#include "domain/names/record_checks.hpp"
#include "edges/names/file_name_store.hpp"
#include "file_probes.hpp"
#include "scratch_dir.hpp"

namespace quorvel::names {
namespace {

using testing::slurp;

namespace fs = std::filesystem;

using testing::Scratch;

// The default id, endpoint, token, region and time are fixed because later tests spell them out in
// expected bytes and messages. The three optional members start unset, so a test that needs one
// sets it on the returned copy.
NameRecord sample(std::string name, std::string id = "zarizov-0001") {
  return NameRecord{std::move(name), std::move(id), "https://proxy.example/v1", "tok-secret", "us-east-1",
                    1700000000, std::nullopt, std::nullopt, std::nullopt};
}

// The ASSERT lines return from this helper alone, so a failed write marks the test as failed but
// the caller still runs on.
void spit(const std::string& path, std::string_view text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  // One write has to take the whole text. The mode is then set again on the descriptor, because
  // open cuts it by the umask and ignores it when the file already exists.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fchmod(fd, mode);
  ::close(fd);
}

// Uses lstat, so a symbolic link reports its own bits and not its target's. A path that can't be
// examined gives 07777, which equals none of the modes the tests expect.
mode_t bits_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Returns bare file names in a set, so the order in which the directory is read doesn't matter.
// The iterator throws for a missing directory, so callers make sure it exists first.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `body` in a child process; its exit status.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit skips the destructors and exit handlers of the copied test process, so the child can't
  // clean up objects the parent still uses.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives 128 plus the signal number, for example 137 for SIGKILL (9),
  // well clear of the small codes the bodies return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Success gives a fixed marker, so an expected refusal that didn't happen shows up as readable
// text in the failed comparison.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().message();
}
// Success is reported as Unexpected, so a check through this helper only means something when it
// compares with another kind.
template <class T>
ErrorKind error_kind(const Result<T>& r) {
  return r ? ErrorKind::Unexpected : r.error().kind();
}

// ---- Rules and refusals -----------------------------------------------------

TEST(NameRules, LegalNames) {
  // These names sit just inside the rules: 128 bytes is the longest allowed, the id prefixes are
  // matched by exact case and only at the start, and "zarizov" or "mvm" without the hyphen is no
  // prefix.
  for (std::string name : {std::string(128, 'a'), std::string("Zarizov-abc"), std::string("my-mvm-1"),
                           std::string("A_b-9"), std::string("zarizov"), std::string("mvm")}) {
    EXPECT_FALSE(vm_name_refusal(name).has_value()) << name;
  }
}

// Builds one store in each awkward condition, then runs a table in which every row must fail with
// an exact message and kind. The texts are pinned in full, so rewording a refusal means changing
// its row here too.
TEST(NameRules, EveryRefusalText) {
  Scratch scratch;
  const std::string dir = scratch / "names";
  ::mkdir(dir.c_str(), 0777);
  // The second argument bounds the wait for the writer lock, so a lock that is never released
  // would cost a tenth of a second and not hang the test.
  FileNameStore store(dir, Duration::from_millis(100));
  // A store built this way has no directory and answers each operation with the text given here,
  // as the "refusing" rows check.
  FileNameStore refusing = FileNameStore::refusing(std::string(kNoHomeDirectory));
  // The object is never closed, so it can't be parsed, yet the name must still count as taken: the
  // import row below is refused because of it.
  spit(dir + "/broken.json", "{\"name\": \"broken\"");
  // The byte 0xff can't occur in UTF-8. This file must fail with the encoding message, not with
  // the one for an unreadable record.
  spit(dir + "/latin.json", "{\"name\": \"\xff\"}");
  // Held by a different VM than the default id of sample, so importing sample("held") later
  // collides with it.
  ASSERT_TRUE(store.create(sample("held", "zarizov-other")));
  // A names directory that cannot be made: its parent is a file.
  spit(scratch / "plain", "x");
  FileNameStore under_file(scratch / "plain/names");
  EnvReader relative_home = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return "home/me";
    return std::nullopt;
  };
  // Both variables are set but empty. An empty state directory counts as unset, so the lookup
  // moves on to HOME, and the empty HOME is what gets refused.
  EnvReader empty_home = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME" || n == "QUORVEL_STATE_DIR") return "";
    return std::nullopt;
  };
  // Gives a usable home on purpose: the two HOME rows must fail all the same, which shows that a
  // bad HOME isn't replaced by the database entry.
  HomeLookup database = [] { return std::optional<std::string>("/root"); };

  // The shared message parts begin with a space or punctuation because each row puts its own
  // quoted name, character or path in front.
  const std::string id_prefix =
      " starts with a ZarizOV id prefix — a name shaped like an id would make `quorvel suspend <identifier>` "
      "ambiguous about which VM it addresses";
  const std::string bad_char =
      " is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name pattern";
  const std::string empty_member = "; a record must carry everything an adopt needs";
  const std::string taken =
      ", and this import names zarizov-0001: a name is a promise about which VM answers to it, and nothing "
      "overwrites one silently";
  // Starts from a record that passes, lets the row spoil one member, and validates the result, so
  // the refusal can only come from that member.
  auto with = [](std::function<void(NameRecord&)> edit) {
    NameRecord r = sample("w1");
    edit(r);
    return validate_record(r);
  };

  struct Case {
    std::string label;
    std::function<Result<void>()> run;
    ErrorKind kind;
    std::string message;
  };
  // Turns a result of any type into Result<void> so that all rows fit one table; the value is
  // dropped and the error is moved out of the by-value parameter.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::move(r).error();
    return {};
  };
  // Some rows pin an order as well as a text. "refusing read" passes the illegal name a.b and
  // still gets the home-directory message, so the store's refusal comes before the name check.
  // "../x" is reported for its dot, the first illegal character, and the two bytes of the accented
  // letter are reported as one character.
  const Case cases[] = {
      {"empty name", [] { return validate_vm_name(""); }, ErrorKind::InvalidArg, "a VM name cannot be empty"},
      {"129 bytes", [] { return validate_vm_name(std::string(129, 'a')); }, ErrorKind::InvalidArg,
       "a VM name is at most 128 bytes; this one is 129"},
      {"zarizov- prefix", [] { return validate_vm_name("zarizov-abc"); }, ErrorKind::InvalidArg,
       "\"zarizov-abc\"" + id_prefix},
      {"mvm- prefix", [] { return validate_vm_name("mvm-1"); }, ErrorKind::InvalidArg, "\"mvm-1\"" + id_prefix},
      {"prefix, escaped", [] { return validate_vm_name("mvm-\"a\\b\n"); }, ErrorKind::InvalidArg,
       "\"mvm-\\\"a\\\\b\\n\"" + id_prefix},
      {"dot", [] { return validate_vm_name("a.b"); }, ErrorKind::InvalidArg, "'.'" + bad_char},
      {"space", [] { return validate_vm_name("a b"); }, ErrorKind::InvalidArg, "' '" + bad_char},
      {"slash", [] { return validate_vm_name("../x"); }, ErrorKind::InvalidArg, "'.'" + bad_char},
      {"single quote", [] { return validate_vm_name("a'b"); }, ErrorKind::InvalidArg, "'\\''" + bad_char},
      {"double quote", [] { return validate_vm_name("a\"b"); }, ErrorKind::InvalidArg, "'\"'" + bad_char},
      {"tab", [] { return validate_vm_name("a\tb"); }, ErrorKind::InvalidArg, "'\\t'" + bad_char},
      {"non-ASCII", [] { return validate_vm_name("caf\xc3\xa9"); }, ErrorKind::InvalidArg,
       "'\xc3\xa9'" + bad_char},
      {"record name", [&] { return with([](NameRecord& r) { r.name = "a.b"; }); }, ErrorKind::InvalidArg,
       "'.'" + bad_char},
      {"record id", [&] { return with([](NameRecord& r) { r.zarizov_id.clear(); }); }, ErrorKind::InvalidArg,
       "name record \"w1\" has an empty zarizovId" + empty_member},
      {"record endpoint", [&] { return with([](NameRecord& r) { r.endpoint.clear(); }); }, ErrorKind::InvalidArg,
       "name record \"w1\" has an empty endpoint" + empty_member},
      {"record token", [&] { return with([](NameRecord& r) { r.agent_token.clear(); }); }, ErrorKind::InvalidArg,
       "name record \"w1\" has an empty agentToken" + empty_member},
      {"record region", [&] { return with([](NameRecord& r) { r.region.clear(); }); }, ErrorKind::InvalidArg,
       "name record \"w1\" has an empty region" + empty_member},
      {"relative HOME", [&] { return drop(default_state_dir(relative_home, database)); },
       ErrorKind::Precondition, std::string(kNoHomeDirectory)},
      {"empty HOME", [&] { return drop(default_state_dir(empty_home, database)); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"refusing read", [&] { return drop(refusing.read("a.b")); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"refusing create", [&] { return refusing.create(sample("w1")); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"refusing delete", [&] { return drop(refusing.remove("w1")); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"refusing list", [&] { return drop(refusing.list()); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"refusing release", [&] { return drop(refusing.release_by_vm("zarizov-0001")); }, ErrorKind::Precondition,
       std::string(kNoHomeDirectory)},
      {"invalid name read", [&] { return drop(store.read("../held")); }, ErrorKind::InvalidArg, "'.'" + bad_char},
      {"invalid name delete", [&] { return drop(store.remove("a/b")); }, ErrorKind::InvalidArg, "'/'" + bad_char},
      {"unreadable", [&] { return drop(store.read("broken")); }, ErrorKind::Precondition,
       "name record " + dir + "/broken.json is unreadable; the name stays taken until you inspect or delete that "
                              "file"},
      {"not UTF-8", [&] { return drop(store.read("latin")); }, ErrorKind::Precondition,
       "could not read name record " + dir + "/latin.json: stream did not contain valid UTF-8"},
      {"directory not made", [&] { return under_file.create(sample("w1")); }, ErrorKind::Precondition,
       "could not create name record " + scratch / "plain/names" + ": Not a directory (os error 20)"},
      {"directory not listed", [&] { return drop(FileNameStore(scratch / "plain").list()); },
       ErrorKind::Precondition, "could not list name record " + scratch / "plain" + ": Not a directory (os error 20)"},
      {"import over another VM", [&] { return drop(commit_import(store, sample("held"))); }, ErrorKind::Precondition,
       "\"held\" is already registered in " + dir + " to zarizov-other" + taken},
      {"import over unreadable", [&] { return drop(commit_import(store, sample("broken"))); },
       ErrorKind::Precondition, "\"broken\" is already registered in " + dir + " to an unreadable record" + taken},
      {"import, other session",
       [&] { return check_import_session(sample("w1"), "https://proxy.example/v1", "another-token"); },
       ErrorKind::InvalidArg,
       "the session isn't attached with the record for \"w1\": a probe proves the token it's sent with, so attach "
       "with the record's own endpoint and token"},
      {"adopt, no such name", [&] { return drop(record_for_adopt(store, "w1", "us-east-1")); },
       ErrorKind::Precondition, "no VM is named \"w1\" in " + dir + "; register one first, or adopt by id"},
      {"adopt, other region", [&] { return drop(record_for_adopt(store, "held", "us-west-2")); },
       ErrorKind::InvalidArg, "\"held\" was registered in us-east-1, not us-west-2"},
  };
  for (const Case& c : cases) {
    Result<void> r = c.run();
    // This has to be an ASSERT, since the lines after it read the error, which exists only on
    // failure.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().message(), c.message) << c.label;
    EXPECT_EQ(r.error().kind(), c.kind) << c.label;
  }
  // A refusing store touched nothing, a refused import wrote nothing.
  EXPECT_EQ(slurp(dir + "/broken.json"), "{\"name\": \"broken\"");
  // read gives a result holding an optional, so failure, no such record and a record are three
  // separate outcomes. The first star opens the result and the arrow opens the optional.
  EXPECT_EQ((*store.read("held"))->zarizov_id, "zarizov-other");
}

// Pins the order of the sources: QUORVEL_STATE_DIR if not empty, then HOME if set, then the
// platform's home lookup. An empty string stands for a refusal in the expected column.
TEST(NameRules, StateDirectory) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> platform_home;
    std::string expected;  // empty: refused
  };
  // An explicit state directory is taken as written, even when relative or ending in a slash. A
  // home must be absolute and gets .quorvel/runs added, so "/home/me/" becomes
  // "/home/me/.quorvel/runs". Only a missing HOME reaches the platform lookup; an empty or
  // relative one is refused although the lookup has an answer.
  const Case cases[] = {
      {{{"QUORVEL_STATE_DIR", "/srv/state"}, {"HOME", "relative"}}, std::nullopt, "/srv/state"},
      {{{"QUORVEL_STATE_DIR", "rel/state/"}}, std::nullopt, "rel/state/"},
      {{{"QUORVEL_STATE_DIR", ""}, {"HOME", "/home/me"}}, std::nullopt, "/home/me/.quorvel/runs"},
      {{{"HOME", "/home/me/"}}, "/elsewhere", "/home/me/.quorvel/runs"},
      {{}, "/from/database", "/from/database/.quorvel/runs"},
      {{}, std::nullopt, ""},
      {{}, "relative/database", ""},
      {{{"HOME", ""}}, "/from/database", ""},
      {{{"HOME", "me"}}, "/from/database", ""},
  };
  for (const Case& c : cases) {
    // Keeps a missing variable (nullopt) apart from one set to an empty string, since HOME is
    // treated differently in the two cases.
    EnvReader env = [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto dir = default_state_dir(env, [&] { return c.platform_home; });
    EXPECT_EQ(dir ? *dir : std::string(), c.expected) << c.expected;
  }
  // The store adds "names" to the state directory it is given, while a refusing store reports an
  // empty directory.
  EXPECT_EQ(FileNameStore::in_state_dir("/srv/state").directory(), "/srv/state/names");
  EXPECT_EQ(FileNameStore::refusing("no").directory(), "");
}

TEST(NameRules, ProcessStateDirectory) {
  // In a child, so the test's own environment stays as it was.
  EXPECT_EQ(in_child([] {
              ::unsetenv("QUORVEL_STATE_DIR");
              ::setenv("HOME", "relative/home", 1);
              // The environment is read at each from_process call, which is why the calls further
              // down see the values set in between.
              FileNameStore store = FileNameStore::from_process();
              // Each check returns its own number because a gtest failure recorded in the child
              // would not reach the parent; the exit status tells which step failed.
              if (store.refusal() != std::string(kNoHomeDirectory) || !store.directory().empty()) return 1;
              // The name and the record are legal, so the missing home is the only reason left for
              // these four operations to fail.
              if (store.read("w1") || store.create(sample("w1")) || store.remove("w1") || store.list()) return 2;
              // A store that used the relative HOME would have made this directory under the
              // current one.
              if (fs::exists("relative")) return 3;
              ::setenv("HOME", "/home/me", 1);
              if (FileNameStore::from_process().directory() != "/home/me/.quorvel/runs/names") return 4;
              ::setenv("QUORVEL_STATE_DIR", "/srv/q", 1);
              // HOME is still set to a good path here, so this also shows that QUORVEL_STATE_DIR
              // wins over it.
              return FileNameStore::from_process().directory() == "/srv/q/names" ? 0 : 5;
            }),
            0);
}

// ---- Record files -------------------------------------------------------------

TEST(FileNameStore, WritesTheExactBytesOwnerOnly) {
  Scratch scratch;
  // Neither directory exists yet. The first create makes both while the umask is 022, which the
  // last check of this test relies on.
  FileNameStore store(scratch / "state/names");
  NameRecord full = sample("w1");
  // 43 characters and one "=" make 44, the length of 32 bytes in padded Base64.
  full.identity_host_seed = std::string(43, 'A') + "=";
  full.identity_vm_public_key = std::string(43, 'B') + "=";
  full.egress_posture = "sealed";
  // The mask 0277 would take the owner's write bit away: 0600 cut by it is 0400. Finding 0600 in
  // both rounds shows that the mode doesn't depend on the umask. The ordinary mask goes first
  // because the directories are made in that round.
  for (mode_t mask : {mode_t{022}, mode_t{0277}}) {
    mode_t old = ::umask(mask);
    // In the second round both names already exist, so this also covers create replacing a record
    // instead of refusing it.
    ASSERT_TRUE(store.create(sample("w0")));
    ASSERT_TRUE(store.create(full));
    ::umask(old);
    // The literal fixes the member order, the two-space indent, the missing final newline and the
    // absence of unset optional members. The fuller record below is compared with the serializer's
    // own output.
    EXPECT_EQ(slurp(store.record_path("w0")),
              "{\n  \"name\": \"w0\",\n  \"zarizovId\": \"zarizov-0001\",\n  \"endpoint\": "
              "\"https://proxy.example/v1\",\n  \"agentToken\": \"tok-secret\",\n  \"region\": \"us-east-1\",\n  "
              "\"at\": 1700000000\n}");
    EXPECT_EQ(slurp(store.record_path("w1")), record_file_text(full));
    EXPECT_EQ(bits_of(store.record_path("w0")), 0600);
    EXPECT_EQ(bits_of(store.record_path("w1")), 0600);
    EXPECT_EQ((*store.read("w1")).value(), full);
  }
  // Only the records and the lock file: no temporary is left behind.
  EXPECT_EQ(entries(store.directory()), (std::set<std::string>{".lock", "w0.json", "w1.json"}));
  // The directories date from the round with umask 022, so the expected value works out as 0755.
  EXPECT_EQ(bits_of(scratch / "state/names") & 0777, 0777 & ~0022);
}

TEST(FileNameStore, ReplacesAnOpenFileAndALinkNotItsTarget) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  ASSERT_EQ(::mkdir(store.directory().c_str(), 0777), 0);
  // Starts out readable by others; the replacement must end at 0600 and not inherit 0644 from the
  // file it takes over.
  spit(store.record_path("open"), "{\"old\": true}", 0644);
  const std::string target = scratch / "target.txt";
  spit(target, "keep me", 0644);
  // Writing through this link would put the token into target.txt, so create has to replace the
  // link itself.
  ASSERT_EQ(::symlink(target.c_str(), store.record_path("linked").c_str()), 0);

  ASSERT_TRUE(store.create(sample("open")));
  ASSERT_TRUE(store.create(sample("linked")));

  for (std::string name : {"open", "linked"}) {
    struct stat st {};
    // lstat is needed here: stat would follow a surviving link and report a regular file anyway.
    ASSERT_EQ(::lstat(store.record_path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    EXPECT_EQ(slurp(store.record_path(name)), record_file_text(sample(name))) << name;
  }
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_EQ(bits_of(target), 0644);
}

// ---- Directories others can write ------------------------------------------

// Whether the user's primary group is a private one: named after the user,
// with no other member (as a umask of 002 is meant for).
bool own_group_is_private() {
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return false;
  // The entry points to storage owned by the library, so the name is copied before the next
  // lookup.
  const std::string user = pw->pw_name;
  const group* gr = ::getgrgid(pw->pw_gid);
  if (gr == nullptr || user != gr->gr_name) return false;
  // This null-ended list names the extra members of the group. The user may appear in it; anyone
  // else makes the group shared.
  for (char** m = gr->gr_mem; *m != nullptr; ++m)
    if (user != *m) return false;
  return true;
}

// A record is the capability to adopt a VM: a state or names directory that
// someone else can write is refused by every operation before it reads or
// writes anything there; a link is judged by its target.
TEST(FileNameStore, RefusesDirectoriesOthersCanWrite) {
  const bool root = ::geteuid() == 0;
  const std::string me = std::to_string(::geteuid());
  // Ownership can be given to a bare number with no account behind it. It only has to differ from
  // the uid running the test.
  constexpr uid_t kStranger = 54321;
  // A row either returns the exact refusal expected from all five operations, or nothing when they
  // must all succeed.
  struct Row {
    const char* name;
    // Lays out the state directory under `base`; gives the path the
    // message names and what it says, or nothing when the store is usable.
    std::function<std::optional<std::string>(const std::string& base)> lay_out;
    // Set on the rows that hand a directory to another uid or gid, which an ordinary user may not
    // do.
    bool needs_root = false;
    bool needs_private_group = false;
  };
  // mkdir cuts its mode by the umask, so chmod sets the wanted bits exactly, including the sticky
  // bit in 01777.
  auto dir = [](const std::string& path, mode_t mode) {
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  };
  // The text for a directory that is judged directly. The rows with links build their own, because
  // those name both the link and its target.
  auto writable = [](const std::string& role, const std::string& path, const char* mode) {
    return "the " + role + " " + path + " can be written by others (mode " + mode +
           "), so anyone who can write there could plant a record that adopts a VM under a name you trust. Run "
           "`chmod go-w " + path + "` and try again";
  };
  const Row rows[] = {
      {"state and names directories of their own", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/state/names", 0700);
         return std::nullopt;
       }},
      {"nothing made yet", [&](const std::string&) -> std::optional<std::string> { return std::nullopt; }},
      {"a names directory anyone can write", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/state/names", 0777);
         return writable("names directory", b + "/state/names", "0777");
       }},
      {"a sticky names directory anyone can write", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0700);
         // The sticky bit stops others from deleting or renaming our files but still lets them add
         // new ones, so a record could be planted; the mode is reported as 1777.
         dir(b + "/state/names", 01777);
         return writable("names directory", b + "/state/names", "1777");
       }},
      {"a state directory anyone can write", [&](const std::string& b) -> std::optional<std::string> {
         // In 0757 the group can't write but everyone else can. The names directory itself is
         // closed, so the refusal must come from its parent, where a writer could swap the whole
         // names directory.
         dir(b + "/state", 0757);
         dir(b + "/state/names", 0700);
         return writable("state directory", b + "/state", "0757");
       }},
      {"a state directory anyone can write, names not made yet", [&](const std::string& b) -> std::optional<std::string> {
         // With no names directory yet, create would normally make it; the parent has to be judged
         // before that happens.
         dir(b + "/state", 0777);
         return writable("state directory", b + "/state", "0777");
       }},
      {"a names directory a shared group can write", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/state/names", 0775);
         // The uid of -1 leaves the owner as it is, so only the foreign group makes the 0775 a
         // refusal.
         EXPECT_EQ(::chown((b + "/state/names").c_str(), static_cast<uid_t>(-1), 54322), 0);
         return writable("names directory", b + "/state/names", "0775");
       }, true},
      {"a names directory the owner's private group can write", [&](const std::string& b) -> std::optional<std::string> {
         // The same 0775 is accepted here because the group holds nobody but the owner. The row is
         // skipped for a user whose group is shared.
         dir(b + "/state", 0775);
         dir(b + "/state/names", 0775);
         return std::nullopt;
       }, false, true},
      {"a names directory that is a link to one of our own", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/elsewhere", 0700);
         // On Linux a link's own mode reads as 0777, so judging the link and not its target would
         // wrongly refuse this layout.
         EXPECT_EQ(::symlink((b + "/elsewhere").c_str(), (b + "/state/names").c_str()), 0);
         return std::nullopt;
       }},
      {"a names directory that is a link to one anyone can write", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         // The space in the name checks that the suggested chmod command puts the path in quotes,
         // which the other rows' paths don't need.
         dir(b + "/open dir", 0777);
         EXPECT_EQ(::symlink((b + "/open dir").c_str(), (b + "/state/names").c_str()), 0);
         return "the names directory " + b + "/state/names is a link to " + b +
                "/open dir, which can be written by others (mode 0777), so anyone who can write there could plant a "
                "record that adopts a VM under a name you trust. Run `chmod go-w '" + b + "/open dir'` and try again";
       }},
      {"a state directory that is a link to one anyone can write", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/open", 0777);
         EXPECT_EQ(::symlink((b + "/open").c_str(), (b + "/state").c_str()), 0);
         return "the state directory " + b + "/state is a link to " + b +
                "/open, which can be written by others (mode 0777), so anyone who can write there could plant a "
                "record that adopts a VM under a name you trust. Run `chmod go-w " + b + "/open` and try again";
       }},
      {"a names directory of another user", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/state/names", 0755);
         // The mode 0755 lets nobody else write, so the owner alone causes this refusal, and it
         // applies even though the test runs as root here.
         EXPECT_EQ(::chown((b + "/state/names").c_str(), kStranger, static_cast<gid_t>(-1)), 0);
         return "the names directory " + b + "/state/names belongs to uid 54321, not to you (uid " + me +
                "), so its owner could plant a record that adopts a VM under a name you trust. Use a directory of "
                "your own, or take this one over with `sudo chown " + me + " " + b + "/state/names`";
       }, true},
      {"a link to a directory of another user", [&](const std::string& b) -> std::optional<std::string> {
         dir(b + "/state", 0755);
         dir(b + "/theirs", 0700);
         EXPECT_EQ(::chown((b + "/theirs").c_str(), kStranger, static_cast<gid_t>(-1)), 0);
         EXPECT_EQ(::symlink((b + "/theirs").c_str(), (b + "/state/names").c_str()), 0);
         return "the names directory " + b + "/state/names is a link to " + b + "/theirs, which belongs to uid "
                "54321, not to you (uid " + me + "), so its owner could plant a record that adopts a VM under a "
                "name you trust. Use a directory of your own, or take this one over with `sudo chown " + me + " " +
                b + "/theirs`";
       }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if ((row.needs_root && !root) || (row.needs_private_group && !own_group_is_private())) continue;
    Scratch scratch;
    // Links in the scratch path are resolved first. Otherwise the target the store names after
    // following a link could differ from the text built from base.
    const std::string base = fs::canonical(scratch.path()).string();
    const std::optional<std::string> refusal = row.lay_out(base);
    FileNameStore store = FileNameStore::in_state_dir(base + "/state", Duration::from_millis(100));
    const std::string names = store.directory();
    // A record of ours, put there before the directory was opened up.
    if (refusal && fs::is_directory(names) && ::access(names.c_str(), W_OK) == 0) {
      // Gives read, list and remove something they would succeed on, so a refusal can't be
      // confused with a missing record.
      const std::string planted = names + "/w0.json";
      spit(planted, record_file_text(sample("w0")), 0600);
    }
    // Taken after planting and before the operations, so the later comparison shows any file that
    // was added or removed.
    const auto before = fs::is_directory(names) ? entries(names) : std::set<std::string>{};
    // The braces run these in order. In a usable layout w0 is absent, create adds w1, remove finds
    // nothing, and the release names a VM that no record holds, so w1 is still there for the final
    // check.
    const Result<void> results[] = {
        [&]() -> Result<void> { auto r = store.read("w0"); return r ? Result<void>{} : std::move(r).error(); }(),
        [&]() -> Result<void> { auto r = store.list(); return r ? Result<void>{} : std::move(r).error(); }(),
        store.create(sample("w1")),
        [&]() -> Result<void> { auto r = store.remove("w0"); return r ? Result<void>{} : std::move(r).error(); }(),
        [&]() -> Result<void> { auto r = store.release_by_vm("zarizov-other"); return r ? Result<void>{} : std::move(r).error(); }(),
    };
    for (const auto& r : results) {
      if (!refusal) {
        EXPECT_TRUE(r.ok()) << r.error().message();
        continue;
      }
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Precondition);
      EXPECT_EQ(r.error().message(), *refusal);
    }
    if (refusal) {
      // Nothing was made, written or removed.
      EXPECT_EQ(fs::is_directory(names) ? entries(names) : std::set<std::string>{}, before);
    } else {
      // value_or turns a missing record into the name "none", which fails the comparison instead
      // of throwing.
      EXPECT_EQ((*store.read("w1")).value_or(sample("none")).name, "w1");
    }
  }
}

// Directories the store makes pass its own check under any umask.
TEST(FileNameStore, MakesDirectoriesOnlyItsOwnerCanWrite) {
  // 0 and 002 are the telling masks: a directory requested as 0777 would come out writable by
  // others or by the group. The result must be 0755 for the first three masks and 0700 for 077.
  for (mode_t mask : {mode_t{0}, mode_t{002}, mode_t{022}, mode_t{077}}) {
    Scratch scratch;
    FileNameStore store = FileNameStore::in_state_dir(scratch / "home/.quorvel/runs");
    const mode_t old = ::umask(mask);
    // The result is kept and asserted only after the umask is restored, since a failed ASSERT
    // returns at once and would leave the altered mask to later tests.
    auto created = store.create(sample("w1"));
    ::umask(old);
    ASSERT_TRUE(created.ok()) << created.error().message();
    for (std::string dir : {"home", "home/.quorvel", "home/.quorvel/runs", "home/.quorvel/runs/names"})
      EXPECT_EQ(bits_of(scratch / dir), 0755 & ~mask) << dir << " under umask " << mask;
    // The listing applies the ownership and mode check to the directories just made.
    EXPECT_TRUE(store.list().ok());
  }
}

TEST(FileNameStore, AFailedWriteKeepsTheOldRecord) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  NameRecord old = sample("w1", "zarizov-old");
  ASSERT_TRUE(store.create(old));
  NameRecord fresh = sample("w1", "zarizov-new");
  fresh.egress_posture = "sealed";
  // A file-size limit below the new record's size: the write fails part way.
  int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The limit cuts the write off at 40 bytes, far short of a record. SIGXFSZ has to be ignored
    // first, as by default it ends the process; ignored, the write fails with EFBIG. All this runs
    // in a child because an ordinary process can't raise a hard limit again.
    rlimit limit{40, 40};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto r = store.create(fresh);
    if (r) return 11;
    const std::string expected = "could not write name record " + store.record_path("w1") + ": File too large";
    // Only the start of the message is compared, so whatever follows the system's error text is
    // left open.
    return r.error().message().starts_with(expected) && r.error().kind() == ErrorKind::Precondition ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ((*store.read("w1")).value(), old);
  // The half-written data must not stay behind under any name.
  EXPECT_EQ(entries(store.directory()), (std::set<std::string>{".lock", "w1.json"}));
}

TEST(FileNameStore, KilledWritersNeverLeaveAnUnreadableRecord) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  ASSERT_TRUE(store.create(sample("w1", "zarizov-0")));
  // A fixed seed gives the same list of delays on each run, though where a kill lands still
  // depends on the scheduler.
  std::mt19937 random(12345);
  for (int round = 0; round < 200; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Loops until killed, so the child never returns into the test code. Each pass replaces the
      // same record under a new id.
      for (int i = 1;; ++i) (void)store.create(sample("w1", "zarizov-" + std::to_string(i)));
    }
    // Waits between 0 and 2999 microseconds, so that over 200 rounds the kills fall at different
    // points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto read = store.read("w1");
    // Either the old or the new id is fine; what may not happen is a read that fails or finds no
    // record.
    ASSERT_TRUE(read && *read) << "round " << round << ": " << error_text(read);
    // A killed writer may leave a temporary behind, and the listing must not count it.
    ASSERT_EQ(store.list()->size(), 1u);
  }
}

TEST(FileNameStore, ReadListAndDelete) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  // No directory yet: absent, false, empty; and nothing is made.
  EXPECT_FALSE(*store.read("w1"));
  EXPECT_FALSE(*store.remove("w1"));
  EXPECT_TRUE(store.list()->empty());
  EXPECT_TRUE(store.release_by_vm("zarizov-0001")->empty());
  EXPECT_FALSE(fs::exists(store.directory()));

  ASSERT_TRUE(store.create(sample("b")));
  ASSERT_TRUE(store.create(sample("a", "zarizov-0002")));
  const std::string& dir = store.directory();
  spit(dir + "/x.json", record_file_text(sample("y")));                // listed under its own name
  spit(dir + "/upper.JSON", record_file_text(sample("upper")));        // not a record file
  spit(dir + "/.json", record_file_text(sample("hidden")));            // no stem
  spit(dir + "/.b.json.0123.tmp", record_file_text(sample("temp")));   // a temporary
  // Well-formed JSON whose time is not a whole number; like the negative time below it, it makes
  // the record unusable.
  spit(dir + "/frac.json", "{\"name\":\"frac\",\"zarizovId\":\"z\",\"endpoint\":\"e\",\"agentToken\":\"t\","
                           "\"region\":\"r\",\"at\":1.5}");
  spit(dir + "/neg.json", "{\"name\":\"neg\",\"zarizovId\":\"z\",\"endpoint\":\"e\",\"agentToken\":\"t\","
                          "\"region\":\"r\",\"at\":-1}");
  // Must be accepted: the members come in another order, one is unknown, and a null optional
  // member counts as unset.
  spit(dir + "/extra.json", "{\"at\":7,\"name\":\"extra\",\"zarizovId\":\"z\",\"endpoint\":\"e\",\"agentToken\":"
                            "\"t\",\"region\":\"r\",\"more\":[1,2],\"egressPosture\":null}");
  // Opening a FIFO for reading normally waits for a writer, so a store that opened it plainly
  // would hang here.
  ASSERT_EQ(::mkfifo((dir + "/fifo.json").c_str(), 0600), 0);  // never blocks a listing
  ASSERT_EQ(::mkdir((dir + "/dir.json").c_str(), 0700), 0);

  std::vector<std::string> names;
  auto listed = store.list();
  ASSERT_TRUE(listed);
  for (const NameRecord& r : *listed) names.push_back(r.name);
  // The result is sorted, and the entries that can't be used (frac, neg, fifo, dir) are passed
  // over without failing the whole listing. "y" comes from x.json: the name inside the file is the
  // one reported.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "extra", "y"}));

  // Asking for such a record by name does fail, unlike the listing, so a damaged file isn't taken
  // for a free name.
  EXPECT_EQ(error_kind(store.read("frac")), ErrorKind::Precondition);
  EXPECT_EQ(error_text(store.read("fifo")), "could not read name record " + dir + "/fifo.json: not a regular file");
  EXPECT_EQ(error_text(store.read("dir")),
            "could not read name record " + dir + "/dir.json: Is a directory (os error 21)");
  // Unknown members are read past and dropped by the next write.
  NameRecord extra = (*store.read("extra")).value();
  EXPECT_EQ(extra.at, 7u);
  ASSERT_TRUE(store.create(extra));
  EXPECT_EQ(slurp(dir + "/extra.json"), record_file_text(extra));

  // The value says whether a record was there, so a second removal succeeds with false.
  EXPECT_TRUE(*store.remove("b"));
  EXPECT_FALSE(*store.remove("b"));
  EXPECT_FALSE(*store.read("b"));
}

TEST(FileNameStore, ReleaseByVm) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  // Created out of order on purpose, as the released names are expected sorted.
  for (std::string name : {"c", "a", "b"}) ASSERT_TRUE(store.create(sample(name, "zarizov-gone")));
  ASSERT_TRUE(store.create(sample("keep", "zarizov-stays")));
  // The release goes by the name inside the record. That points to y.json, which doesn't exist, so
  // x.json stays and "y" is not reported as released.
  spit(store.record_path("x"), record_file_text(sample("y", "zarizov-gone")));  // targets y.json

  EXPECT_EQ(*store.release_by_vm("zarizov-gone"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(fs::exists(store.record_path("x")));
  EXPECT_TRUE(fs::exists(store.record_path("keep")));
  EXPECT_TRUE(store.release_by_vm("zarizov-none")->empty());

  // A record file naming a path outside the directory removes nothing there.
  const std::string outside = scratch / "victim";
  spit(outside + ".json", "precious");
  NameRecord hostile = sample("../victim", "zarizov-hostile");
  spit(store.record_path("hostile"), record_file_text(hostile));
  auto released = store.release_by_vm("zarizov-hostile");
  // The name from the record passes through the same rules as one typed by a user, and its first
  // dot is refused before anything is removed.
  EXPECT_EQ(error_kind(released), ErrorKind::InvalidArg);
  EXPECT_EQ(slurp(outside + ".json"), "precious");
}

// ---- The writer lock between processes --------------------------------------------

TEST(FileNameStore, WritersInOtherProcessesWaitForTheLock) {
  Scratch scratch;
  // 150 milliseconds is the wait that the message below prints as 0.15s.
  FileNameStore store(scratch / "names", Duration::from_millis(150));
  auto held = store.lock_writers(true);
  ASSERT_TRUE(held);

  // A bounded wait ends in a refusal naming the lock file.
  EXPECT_EQ(in_child([&] {
              // Runs in a child so that the lock is contested between processes, while the parent
              // keeps holding it.
              auto r = store.create(sample("w1"));
              return !r && r.error().kind() == ErrorKind::Precondition &&
                             r.error().message() == "the name-record lock " + store.directory() +
                                                        "/.lock is still held by another writer after 0.15s; try "
                                                        "again once it is done, or find the process holding it"
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_FALSE(fs::exists(store.record_path("w1")));

  // A patient writer goes ahead once the lock is let go, and not before.
  pid_t pid = ::fork();
  if (pid == 0) {
    // With flock, copies made by fork share one lock, which lasts until the last copy is closed.
    // Reset must therefore only close the descriptor; an explicit unlock in the child would free
    // the parent's lock too.
    held->reset();  // this copy of the lock's descriptor; the parent still holds the lock
    // A wait of 30 seconds is far longer than the parent holds the lock, so this writer should not
    // time out.
    FileNameStore patient(store.directory(), Duration::from_secs(30));
    ::_exit(patient.create(sample("w2")) ? 0 : 1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The pause gave the child time to reach the lock, so a record found here would mean it didn't
  // wait.
  EXPECT_FALSE(fs::exists(store.record_path("w2")));
  held->reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(*store.read("w2"));
}

TEST(FileNameStore, TwoImportsNeverBothTakeAName) {
  Scratch scratch;
  FileNameStore store(scratch / "names", Duration::from_secs(30));
  for (int round = 0; round < 20; ++round) {
    // The pipe is the starting signal: nothing is ever written to it, and the children wake when
    // its last write end closes.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (std::string id : {"zarizov-a", "zarizov-b"}) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        // The read returns 0 at end of file. Each child closes its own copy of the write end
        // first, or it would keep itself waiting.
        char byte;
        (void)::read(go[0], &byte, 1);
        auto r = commit_import(store, sample("w1", id));
        // A true value means the import refreshed a record of the same VM. The ids differ, so 3
        // must not occur; 0 is a fresh import, 1 the expected refusal and 2 any other error.
        if (r) return ::_exit(*r ? 3 : 0);
        ::_exit(r.error().message().find("is already registered in") != std::string::npos ? 1 : 2);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // both start at once
    // A multiset, because either child may win the race.
    std::multiset<int> outcomes;
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      outcomes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    // Exactly one import takes the name and the other is told so. {0, 0} would mean that one
    // silently overwrote the other.
    ASSERT_EQ(outcomes, (std::multiset<int>{0, 1})) << "round " << round;
    // Frees the name, so each round starts with nothing registered.
    ASSERT_TRUE(*store.remove("w1"));
  }
}

TEST(NameRegistry, ImportRefreshesOnlyItsOwnVm) {
  Scratch scratch;
  FileNameStore store(scratch / "names");
  // False means the name was free; the second import, for the same VM id, gives true and replaces
  // the record.
  EXPECT_EQ(*commit_import(store, sample("w1")), false);
  NameRecord again = sample("w1");
  again.at = 1800000000;
  EXPECT_EQ(*commit_import(store, again), true);
  EXPECT_EQ((*store.read("w1"))->at, 1800000000u);
  NameRecord blank = sample("w2");
  blank.agent_token.clear();
  // The record is validated before anything is stored, so the name w2 stays free afterwards.
  EXPECT_EQ(error_kind(commit_import(store, blank)), ErrorKind::InvalidArg);
  EXPECT_FALSE(*store.read("w2"));
  // The accepting counterpart of the "other session" row in the refusal table: endpoint and token
  // both match the record.
  EXPECT_TRUE(check_import_session(sample("w1"), "https://proxy.example/v1", "tok-secret"));
  EXPECT_EQ(record_for_adopt(store, "w1", "us-east-1")->at, 1800000000u);
}

}  // namespace
}  // namespace quorvel::names
