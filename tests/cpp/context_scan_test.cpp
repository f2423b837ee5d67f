// The build-context walk on real trees: ignore files and patterns, skipped
// links and special files, refused names, the size ceiling, modes and order;
// then the read that must take exactly the files the walk listed.
#include "edges/image/context_walk.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "domain/image/ignore_patterns.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

// The sorts of entry a row can place in its tree. Sparse is a regular file too, kept apart because
// its size matters and its bytes do not, which lets a row reach 5 GiB without writing that much.
enum class Kind { File, Dir, Link, Fifo, Socket, Sparse };

// Describes one entry to create, relative to the root given to make(). Parent directories need no
// node of their own.
struct Node {
  std::string path;
  Kind kind = Kind::File;
  std::string content;  // file bytes, link target, or the sparse size in decimal
  // Applied to File nodes only; make() ignores it for the other kinds.
  mode_t mode = 0644;
};

// The default content is one byte long, so a file made without content adds 1 to the size of the
// context.
Node file(std::string path, std::string content = "x", mode_t mode = 0644) {
  return {std::move(path), Kind::File, std::move(content), mode};
}
// Needed only for an empty directory, or for one that takes a name where a file is expected, such
// as uv.lock.
Node dir(std::string path) { return {std::move(path), Kind::Dir, "", 0755}; }
// The target is stored as given and need not exist or lie inside the tree, which is how rows point
// out of the context.
Node link(std::string path, std::string target) { return {std::move(path), Kind::Link, std::move(target), 0}; }
Node fifo(std::string path) { return {std::move(path), Kind::Fifo, "", 0644}; }
Node sock(std::string path) { return {std::move(path), Kind::Socket, "", 0}; }
// The size travels as decimal text in `content`, and make() parses it back. A row asking for
// 5368709119 plus a one-byte file lands exactly on the 5368709120 ceiling, and a two-byte file
// crosses it by one.
Node sparse(std::string path, std::uint64_t size) { return {std::move(path), Kind::Sparse, std::to_string(size), 0644}; }

// Creates one node on the real file system. It returns void because the ASSERT macros inside need
// that; a failed one leaves only this function, and the calling test goes on with its failure
// recorded.
void make(const std::string& root, const Node& n) {
  const std::string p = root + "/" + n.path;
  // Lets a row write `a/b/foo` alone. For an entry at the top this creates the root itself if it
  // is not there yet.
  fs::create_directories(fs::path(p).parent_path());
  switch (n.kind) {
    case Kind::File: {
      // The temporary stream is flushed and closed at the end of this statement, before the mode
      // is set. Setting the mode separately also gets round the umask, so 0645 arrives as 0645.
      std::ofstream(p, std::ios::binary) << n.content;
      ::chmod(p.c_str(), n.mode);
      break;
    }
    case Kind::Dir:
      fs::create_directories(p);
      break;
    case Kind::Link:
      ASSERT_EQ(::symlink(n.content.c_str(), p.c_str()), 0);
      break;
    case Kind::Fifo:
      // Nothing ever opens the other end, so code that opened this FIFO for a plain blocking read
      // would hang the test instead of failing it.
      ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
      break;
    case Kind::Socket: {
      // A socket gets its directory entry from bind(), so one has to be opened and bound even
      // though nobody will connect to it.
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // sun_path is a small fixed array. The bounded print keeps the name inside it and
      // terminated, but a longer path would be cut, so the scratch directory has to have a short
      // path.
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
      ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(s);
      // Closing the descriptor does not remove the entry: the socket stays on disk for the walk to
      // meet.
      break;
    }
    case Kind::Sparse: {
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
      // Extends the empty file to the wanted size without writing data, so on file systems with
      // sparse files it takes almost no space.
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::stoull(n.content))), 0);
      ::close(fd);
      break;
    }
  }
}

// "path mode" lines, then "warn: ..." lines; or "error: ..." for a refusal.
std::string outcome(const std::string& root) {
  auto scan = walk_build_context(root);
  // A refusal gives only its message, without any files or warnings, so a row expects either a
  // listing or an error and never a mixture.
  if (!scan) return "error: " + scan.error().message();
  std::string out;
  for (const auto& f : scan->files) {
    char mode[8];
    // Octal without a leading zero, so 0644 prints as 644. Rows expect only 644 or 755: any
    // execute bit is enough for 755, as with 0614, where only the group has it, while 0600 becomes
    // 644.
    std::snprintf(mode, sizeof mode, "%o", f.mode);
    out += f.path + " " + mode + "\n";
  }
  // Warnings are printed after all files, whatever order the walk met them in, so rows list them
  // last.
  for (const auto& w : scan->warnings) out += "warn: " + w + "\n";
  return out;
}

// Includes the `warn: ` prefix and the final newline that outcome() adds, so rows can append it
// straight after the file lines.
std::string link_warning(const std::string& rel) {
  return "warn: skipped " + rel +
         ": it is a symlink, which the build artifact cannot carry; copy the file it points to into the context "
         "instead\n";
}
// One text serves both the FIFO and the socket; the walk is not expected to say which of them it
// found.
std::string special_warning(const std::string& rel) {
  return "warn: skipped " + rel +
         ": it is not a regular file (a socket, FIFO or device), which the build artifact cannot carry\n";
}

// One tree and the exact text outcome() must give for it, covering listed files, modes, warnings
// and order together.
struct Case {
  const char* name;
  std::vector<Node> tree;
  std::string expected;  // with "{root}" for the context path
};

// Puts the real context path into an expected text. Each search starts again at the front, so the
// root itself must never contain `{root}`, or the loop would not end. Texts without the marker
// come back unchanged.
std::string fill_root(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

TEST(ContextScan, Table) {
  // A link target outside the context. A walk that followed links would list `to-secret` as a file
  // where this one exists, instead of giving the expected warning.
  const std::string outside_secret = "/etc/hostname";
  // The listing is sorted by the bytes of the whole path, not directory by directory: `.` comes
  // before `/` and `/` before `0`, hence a.txt, a/b, a0, with the capital B ahead of them all. The
  // ignore file that is exactly at its limit has 1048574 `#` characters, a newline and `a`, which
  // makes 1048576 bytes, and its last line counts although no newline ends it.
  const Case cases[] = {
      {"no ignore file: every regular file; the root Dockerfile never",
       {file("Dockerfile"), file("a.txt"), file("sub/Dockerfile"), dir("empty")},
       "a.txt 644\nsub/Dockerfile 644\n"},
      {"both ignore files: only Dockerfile.dockerignore is read",
       {file("Dockerfile.dockerignore", "a.txt\n"), file(".dockerignore", "b.txt\n"), file("a.txt"), file("b.txt")},
       "b.txt 644\n"},
      {"plain name: the root entry and all beneath, not deeper ones",
       {file(".dockerignore", "foo\n"), file("foo/x"), file("foo/y/z"), file("a/foo"), file("food")},
       "a/foo 644\nfood 644\n"},
      {"**/ at any depth", {file(".dockerignore", "**/foo\n"), file("foo"), file("a/b/foo"), file("a/foo2")},
       "a/foo2 644\n"},
      {"*.log only at the root", {file(".dockerignore", "*.log\n"), file("x.log"), file("d/y.log")}, "d/y.log 644\n"},
      {"/build/ build/ ./build build are one pattern",
       {file(".dockerignore", "/build/\n"), file("build/a"), file("d/build/a")}, "d/build/a 644\n"},
      {"./build", {file(".dockerignore", "./build\n"), file("build/a"), file("b")}, "b 644\n"},
      {"a/../build", {file(".dockerignore", "a/../build\n"), file("build/a"), file("b")}, "b 644\n"},
      {"/ and . exclude nothing", {file(".dockerignore", "/\n.\n"), file("a"), file("d/b")}, "a 644\nd/b 644\n"},
      {"exception beneath an excluded directory",
       {file(".dockerignore", "dist\n!dist/keep.txt\n"), file("dist/keep.txt"), file("dist/drop.txt"),
        file("dist/sub/keep.txt")},
       "dist/keep.txt 644\n"},
      {"comments, CRLF, escaped hash",
       {file(".dockerignore", "# a comment\r\n#!x\r\n\\#x\r\n  spaced  \r\n"), file("#x"), file("!x"), file("spaced"),
        file("keep")},
       "!x 644\nkeep 644\n"},
      {"'! foo' excepts ' foo'", {file(".dockerignore", "*\n! foo\n"), file(" foo"), file("foo")}, " foo 644\n"},
      {"a lone ! is refused", {file(".dockerignore", "a\n!\n"), file("a")},
       "error: {root}/.dockerignore: illegal exclusion pattern \"!\": an exception needs a pattern after the `!`."},
      {"unclosed class", {file(".dockerignore", "[\n")},
       "error: {root}/.dockerignore: the ignore pattern \"[\" is malformed: a `[` is never closed"},
      {"class ending in an escape", {file(".dockerignore", "[a\\\n")},
       "error: {root}/.dockerignore: the ignore pattern \"[a\\\\\" is malformed: a class ends in an escape"},
      {"backwards range", {file(".dockerignore", " [z-a] \n")},
       "error: {root}/.dockerignore: the ignore pattern \"[z-a]\" is malformed: the class range z-a runs backwards"},
      {"a link is skipped with one warning; an excluded one silently",
       {file(".dockerignore", "hidden\n"), link("to-secret", outside_secret), link("to-etc", "/etc"),
        link("hidden", outside_secret), file("z")},
       "z 644\n" + link_warning("to-etc") + link_warning("to-secret")},
      {"FIFO and socket skipped with a warning; an excluded one silently",
       {file(".dockerignore", "quiet\n"), fifo("pipe"), sock("sock"), fifo("quiet"), file("a")},
       "a 644\n" + special_warning("pipe") + special_warning("sock")},
      {"a FIFO named as the ignore file is passed over without blocking", {fifo(".dockerignore"), file("a")},
       "a 644\n"},
      {"a directory named as the ignore file falls back to the next",
       {dir("Dockerfile.dockerignore"), file(".dockerignore", "a\n"), file("a"), file("b")}, "b 644\n"},
      {"an ignore file over 1 MiB is refused", {file(".dockerignore", std::string((1 << 20) + 1, '#'))},
       "error: the ignore file {root}/.dockerignore is over 1 MiB (1048576 bytes), more than an ignore file this "
       "client reads holds. Shorten it to the patterns the build needs."},
      {"exactly 1 MiB is read", {file(".dockerignore", std::string((1 << 20) - 2, '#') + "\na"), file("a"), file("b")},
       "b 644\n"},
      {"a name that is not UTF-8 is refused", {file("ok"), file("d/bad\xff")},
       "error: the build context holds {root}/d/bad\xef\xbf\xbd, whose name is not UTF-8; a zip entry name is text. "
       "Rename it or exclude it in .dockerignore."},
      {"an excluded parent keeps it out", {file(".dockerignore", "d\n"), file("ok"), file("d/bad\xff")}, "ok 644\n"},
      {"exactly the ceiling is accepted", {sparse("a", 5368709120ULL - 1), file("b", "x")}, "a 644\nb 644\n"},
      {"one byte over names the file that crossed", {sparse("a", 5368709120ULL - 1), file("b", "xy"), file("c")},
       "error: the build context is over 5368709120 bytes (5 GiB) by b, which is S3's limit for the single "
       "PutObject the artifact is uploaded with. Exclude what the Dockerfile does not copy in .dockerignore."},
      {"an excluded big file does not count", {file(".dockerignore", "big\n"), sparse("big", 6ULL << 30), file("a")},
       "a 644\n"},
      {"a root rozovu is refused", {file("a"), file("rozovu")},
       "error: the build context has a file named \"rozovu\" at its root, which would replace the daemon entry the "
       "artifact carries. Rename it or exclude it in .dockerignore."},
      {"rozovu below the root is ordinary", {file("rozovu/x"), file("tools/rozovu")}, "rozovu/x 644\ntools/rozovu 644\n"},
      {"a backslash in a name is refused", {file("a\\b")},
       "error: \"a\\\\b\" is not a build context entry name: it must be a relative path of `/`-separated segments, "
       "none empty, `.` or `..`, and no backslash."},
      {"byte order of whole paths", {file("a/b"), file("a.txt"), file("a0"), file("B")},
       "B 644\na.txt 644\na/b 644\na0 644\n"},
      {"modes", {file("m700", "x", 0700), file("m600", "x", 0600), file("m645", "x", 0645), file("m010", "x", 0614)},
       "m010 755\nm600 644\nm645 755\nm700 755\n"},
  };
  for (const auto& c : cases) {
    // A new directory per row, so no ignore file or leftover entry from one tree can affect
    // another.
    Scratch scratch;
    const std::string root = scratch / "ctx";
    // Created before the nodes so that the context is a directory whatever the row holds; anything
    // else is refused, as NotADirectory shows.
    fs::create_directories(root);
    // Nodes are made in the order of the row, which is often not the expected order, so the
    // sorting has to come from the walk.
    for (const auto& n : c.tree) make(root, n);
    EXPECT_EQ(outcome(root), fill_root(c.expected, root)) << c.name;
  }
}

// A plain file and a path that does not exist get the same refusal, each naming the path that was
// passed in.
TEST(ContextScan, NotADirectory) {
  Scratch scratch;
  make(scratch.path(), file("plain"));
  for (const std::string& path : {scratch / "plain", scratch / "missing"}) {
    EXPECT_EQ(outcome(path), "error: the build context " + path +
                                 " is not a directory. Pass the directory the task's Dockerfile builds from.");
  }
}

TEST(IgnorePatterns, Matching) {
  // `**` may stand for nothing or for whole segments up to a slash, so `a**b` takes `ab` and
  // `ax/b` but not `axb`. `*` and `?` stop at a slash while `[^a]` accepts one. `?` takes a
  // character, not a byte, as the two-byte é shows. The long row of a's against many stars must
  // come out false quickly; trying every way to divide the text would take far too long.
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"**/b", "b", true},          {"**/b", "x/b", true},        {"**/b", "x/y/b", true},
      {"a**b", "ab", true},         {"a**b", "ax/b", true},       {"a**b", "axb", false},
      {"a/**", "a/x/y", true},      {"a/**", "a", false},         {"a/**/", "a/x", true},
      {"*", "abc", true},           {"*", "a/b", false},          {"*/b", "a/b", true},
      {"?", "/", false},            {"?x", "\u00e9x", true},      {"[^a]", "/", true},
      {"[]a]", "]", true},          {"[]a]", "a", true},          {"[]a]", "b", false},
      {"[a-]", "-", true},          {"[a-]", "a", true},          {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},      {"[\\]]", "]", true},         {"***", "abc", true},
      {"a*b*c*d*e*f*g", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"\\*", "*", true},           {"\\*", "a", false},          {"a\\", "a\\", true},
  };
  for (const auto& c : cases) {
    auto tokens = image::compile_pattern(c.pattern);
    // Fatal, because the next line dereferences the tokens. Only well-formed patterns belong in
    // this table; malformed ones are checked by their messages in the ContextScan table.
    ASSERT_TRUE(tokens.ok()) << c.pattern;
    EXPECT_EQ(image::match_pattern(*tokens, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

// Exactly one complete manifest and lockfile pair is accepted. Half a pair is refused even beside
// a complete one: the row with pyproject.toml, uv.lock and a lone Cargo.toml expects the Cargo
// complaint rather than the uv pair.
TEST(DependencyFiles, Table) {
  const struct {
    const char* name;
    std::vector<Node> tree;
    // On success the row number is followed by the contents of the manifest and then the lockfile,
    // so `m l` also shows that the two were not exchanged.
    std::string expected;  // "row N" or the refusal
  } cases[] = {
      {"uv pair", {file("pyproject.toml", "m"), file("uv.lock", "l")}, "row 0 m l"},
      {"cargo pair", {file("Cargo.toml", "m"), file("Cargo.lock", "l")}, "row 2 m l"},
      {"manifest without lockfile",
       {file("pyproject.toml"), file("uv.lock"), file("Cargo.toml")},
       "{root} has Cargo.toml but no Cargo.lock: the environment layer is keyed on the lockfile, so there is nothing "
       "to key on. Write one with `cargo generate-lockfile` and rebuild."},
      {"lockfile without manifest", {file("package-lock.json")},
       "{root} has package-lock.json but no package.json: the install step reads both, so the layer could never "
       "build. This usually means a partial copy of the project."},
      {"two ecosystems",
       {file("pyproject.toml"), file("uv.lock"), file("Cargo.toml"), file("Cargo.lock")},
       "{root} has dependency files for more than one ecosystem (uv.lock, Cargo.lock), and one image bakes one "
       "environment layer. Name the directory that owns the layer you want baked."},
      {"none", {file("README")},
       "{root} has no dependency files a project build understands. It looks for one manifest+lockfile pair: "
       "pyproject.toml+uv.lock, package.json+package-lock.json, or Cargo.toml+Cargo.lock."},
      {"a directory is not a file", {dir("uv.lock"), file("pyproject.toml")},
       "{root} has pyproject.toml but no uv.lock: the environment layer is keyed on the lockfile, so there is nothing "
       "to key on. Write one with `uv lock` and rebuild."},
  };
  for (const auto& c : cases) {
    Scratch scratch;
    const std::string root = scratch / "proj";
    fs::create_directories(root);
    for (const auto& n : c.tree) make(root, n);
    auto r = check_dependency_files(root);
    std::string got;
    if (r.ok()) {
      // The number is the enum's underlying value, so reordering Ecosystem changes it: the uv pair
      // must be 0 and the Cargo pair 2. The result is dereferenced twice because success holds an
      // optional pair.
      got = "row " + std::to_string(static_cast<int>((*r)->ecosystem)) + " " + (*r)->manifest + " " + (*r)->lockfile;
    } else {
      // The directory's state is at fault here, not an argument, so every refusal in the table
      // must be a Precondition.
      EXPECT_EQ(r.error().kind(), ErrorKind::Precondition) << c.name;
      got = r.error().message();
    }
    EXPECT_EQ(got, fill_root(c.expected, root)) << c.name;
  }
  // No directory given is different from a directory without dependency files: the first succeeds
  // with an empty optional, the second is refused by the `none` row.
  auto none = check_dependency_files(std::nullopt);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// ---- The read after the walk ----------------------------------------------------------------

std::string read_all(const image::ContextScan& scan, std::vector<std::string>* seen = nullptr) {
  // The reader hands each file to this callback together with its bytes. The callback always
  // reports success, so any error that comes back was raised by the reader.
  auto r = read_build_context(scan, [&](const image::ContextFile& f, std::string_view bytes) -> Result<void> {
    // The bytes come as a view, so they are copied into a string before the callback returns.
    // Callers who only want the outcome pass no vector.
    if (seen) seen->push_back(f.path + "=" + std::string(bytes));
    return {};
  });
  return r.ok() ? "ok" : r.error().message();
}

// First reads an untouched tree, then changes one thing between the walk and the read for each
// entry of a table. Every such change must be refused with the path where it was noticed.
TEST(ContextRead, TakesExactlyTheListedFiles) {
  Scratch scratch;
  const std::string root = scratch / "ctx";
  fs::create_directories(root);
  for (const auto& n : {file("a/b", "ab"), file("a.txt", "at"), file("a/c/d", "acd"), file("z", "")}) make(root, n);
  auto scan = walk_build_context(root);
  ASSERT_TRUE(scan.ok());
  std::vector<std::string> seen;
  EXPECT_EQ(read_all(*scan, &seen), "ok");
  // The order is that of the scan, not of creation, and the empty file z is still handed over,
  // with no bytes.
  EXPECT_EQ(seen, (std::vector<std::string>{"a.txt=at", "a/b=ab", "a/c/d=acd", "z="}));

  const std::string changed_text = ": it changed while the build context was read";
  // Each change runs after the walk has listed the tree and before the read starts, so the list it
  // leaves behind is out of date.
  const struct {
    const char* name;
    std::function<void()> change;
    std::string refused;  // the path named
  } changes[] = {
      {"grown", [&] { std::ofstream(root + "/a/b", std::ios::app) << "more"; }, root + "/a/b"},
      {"shrunk", [&] { std::ofstream(root + "/a.txt", std::ios::trunc) << "a"; }, root + "/a.txt"},
      {"swapped for a link to an outside file",
       [&] {
         // The old file has to go first, since symlink() does not replace an existing name.
         fs::remove(root + "/a/b");
         make(root, link("a/b", "/etc/hostname"));
       },
       root + "/a/b"},
      {"swapped for a FIFO",
       [&] {
         fs::remove(root + "/z");
         // Opening a FIFO without a writer for an ordinary read blocks, so the reader has to
         // notice the swap without waiting on it.
         make(root, fifo("z"));
       },
       root + "/z"},
      {"replaced by a new file of the same size",
       [&] {
         // Two bytes, like the original `at`, with the same mode. Size and mode cannot reveal this
         // swap; the reader has to notice that it is a different file.
         make(root, file("a.txt.new", "AT"));
         // The rename puts the new file in place of the old one and removes the .new name, so the
         // tree has the same names as when it was listed.
         fs::rename(root + "/a.txt.new", root + "/a.txt");
       },
       root + "/a.txt"},
      {"directory swapped for a link to an outside directory",
       [&] {
         // The directory is moved intact, so a/c/d is still the very same file when reached
         // through the link. Only looking at the directories on the way can catch this, and the
         // refusal therefore names a/c rather than a/c/d.
         fs::rename(root + "/a/c", scratch / "moved");
         make(root, link("a/c", scratch / "moved"));
       },
       root + "/a/c"},
  };
  for (const auto& c : changes) {
    // Removes what the previous change left behind. A link is removed as a link, so nothing it
    // points to outside is touched.
    fs::remove_all(root);
    // Renaming a directory onto one that is not empty fails, so a copy left from an earlier entry
    // would break the directory swap.
    fs::remove_all(scratch / "moved");
    fs::create_directories(root);
    for (const auto& n : {file("a/b", "ab"), file("a.txt", "at"), file("a/c/d", "acd"), file("z", "")}) make(root, n);
    // The list has to be taken before the change; a walk after it would simply describe the new
    // tree and the read would have nothing to refuse.
    auto listed = walk_build_context(root);
    ASSERT_TRUE(listed.ok());
    c.change();
    EXPECT_EQ(read_all(*listed), "could not read " + c.refused + changed_text) << c.name;
  }
}

// A thread keeps swapping a context file for a link to a secret outside the
// context; no pass ever hands the secret's bytes on. The passes go on until
// enough of them listed the file and read it whole, and enough listed it and
// found it swapped during the read, so that both sides of the race ran.
TEST(ContextRead, SwappedLinkNeverLeaksTheSecret) {
  Scratch scratch;
  const std::string root = scratch / "ctx";
  // Sixteen bytes, the same length as the harmless content of f, so a difference in size cannot
  // give the swap away.
  const std::string secret = "TOP-SECRET-BYTES";
  fs::create_directories(root);
  make(scratch.path(), file("secret", secret));
  // Made before the thread starts, so f exists from the first walk on.
  make(root, file("f", "plain-content-16"));
  // Read by the swapping thread and written by the test thread, hence atomic.
  std::atomic<bool> stop{false};
  // Captures the locals by reference, so the thread has to be joined before any of them is
  // destroyed.
  std::thread swapper([&] {
    // The link and the file are made beside the context and renamed over f,
    // so that the walk meets f and nothing else.
    const std::string f = root + "/f", tmp_link = scratch / ".l", tmp_file = scratch / ".f";
    // Each rename replaces f in one step, so the name is never missing: it is either the link or a
    // file. The inner braces close the stream before the second rename, so f never appears half
    // written, and each rename frees its temporary name for the next round.
    while (!stop) {
      ::symlink((scratch / "secret").c_str(), tmp_link.c_str());
      ::rename(tmp_link.c_str(), f.c_str());
      { std::ofstream(tmp_file) << "plain-content-16"; }
      ::rename(tmp_file.c_str(), f.c_str());
    }
  });
  constexpr int kEach = 20;          // passes wanted of each outcome
  constexpr int kMostWalks = 200000;  // a bound that only a broken walk or read reaches
  int walks = 0, whole = 0, refused = 0;
  // Stops once both outcomes have been seen often enough, or at the bound. Every walk counts
  // towards the bound, including those that fail or list nothing, so the loop always ends.
  while (walks < kMostWalks && (whole < kEach || refused < kEach)) {
    ++walks;
    auto scan = walk_build_context(root);
    // A walk may fail while f changes under it. That pass proves nothing about the read, so it
    // counts for neither outcome.
    if (!scan) continue;
    bool listed = std::any_of(scan->files.begin(), scan->files.end(),
                              [](const image::ContextFile& f) { return f.path == "f"; });
    if (!listed) continue;  // the walk met the link and skipped it
    int handed = 0;
    auto r = read_build_context(*scan, [&](const image::ContextFile&, std::string_view bytes) -> Result<void> {
      ++handed;
      // Checked as the bytes are handed over, so it also covers a pass that is refused afterwards.
      EXPECT_EQ(bytes.find(secret), std::string_view::npos);
      return {};
    });
    if (r.ok()) {
      // The list holds f alone, so a read that reports success without handing over exactly one
      // file has skipped or repeated something.
      EXPECT_EQ(handed, 1);
      ++whole;
    } else {
      ++refused;
    }
  }
  // Must come before the join, or the join would wait for ever. Leaving the test with the thread
  // still joinable would end the process, so the loop above uses EXPECT and never ASSERT.
  stop = true;
  swapper.join();
  // If the loop ended at the bound, at least one of these two checks fails, and the number of
  // walks shows how rare that outcome was.
  EXPECT_GE(whole, kEach) << "passes that read the listed file whole, in " << walks << " walks";
  EXPECT_GE(refused, kEach) << "passes that found the listed file swapped, in " << walks << " walks";
}

}  // namespace
}  // namespace quorvel::edges
