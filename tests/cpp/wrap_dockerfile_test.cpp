// Wrapping a task Dockerfile: the stanza appended, every refusal with its
// text, the USER rule; and the readers the image checks share.
#include "domain/image/wrap_dockerfile.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/image/dockerfile_checks.hpp"
#include "domain/image/dockerfile_text.hpp"
#include "domain/image/rozovu_stanza.hpp"

namespace quorvel::image {
namespace {

// Expected for port 9000 with no workdir. The port appears in both ENV and EXPOSE, which must
// agree. The text ends with a newline, as the wrapped results do.
const std::string kStanza9000 =
    "COPY rozovu /rozovu\nRUN chmod 0755 /rozovu\nENV ROZOVU_PORT=9000\nENV ROZOVU_LOG=info\nEXPOSE 9000\n"
    "ENTRYPOINT []\nCMD [\"/rozovu\"]\n";

const std::string kNoFrom =
    "the task Dockerfile has no FROM, so there is no image to append the rozovu stanza to and no base image to pair "
    "with it. Wrap the Dockerfile the task builds from, or pass `FROM <image>` for a task that names only an image.";

// Names the terminator still open, without its quotes. For `COPY <<A <<'B' /x` followed by a, A
// and b, the line A closes the first heredoc; b does not match B, since case counts, so B is
// reported. Leading tabs before a terminator are accepted for `<<-` alone, and an indented EOF
// does not close a plain `<<EOF`.
std::string heredoc_text(const std::string& terminator) {
  return "the task Dockerfile ends inside a heredoc that is never terminated (no line \"" + terminator +
         "\" closes it), so every line appended after it \u2014 the whole rozovu stanza \u2014 would become the "
         "heredoc's body. The image would build with no daemon in it and fail as a run-hook timeout. Terminate the "
         "heredoc.";
}

// `shown` is the escape character in quotes and in escaped form, so a backslash appears doubled
// while a backquote appears as it is. The character depends on the file's `# escape=` directive,
// which counts only ahead of the first instruction: after `FROM a` it is a mere comment and the
// backslash still continues lines. A comment line after a continuation does not finish the
// instruction.
std::string continuation_text(const std::string& shown) {
  return "the task Dockerfile's last instruction ends with a line continuation (" + shown +
         "), so the first line appended after it \u2014 the rozovu stanza's `COPY rozovu /rozovu` \u2014 would be "
         "joined into that instruction instead of running. The image would build with no daemon in it and fail as "
         "a run-hook timeout. Finish the instruction, or drop the trailing " + shown + ".";
}

// `v` is the number as read and not as written: `+75` is reported as 75. The limit is strict, with
// 59 passing and 60 refused. Both `NAME=value` and the older `NAME value` form are read, a value
// such as 9x0 is passed over, and a later usable setting replaces an earlier one, so 90 followed
// by 5 passes.
std::string keepalive_text(const std::string& v) {
  return "the Dockerfile sets ENV ROZOVU_SSE_KEEPALIVE_SECS=" + v +
         " but this client treats a stream as dead after 60s of silence. The keepalive must be shorter: the daemon "
         "sends nothing between events except that keepalive, so an interval of " + v +
         "s makes a healthy stream look dead, and every attach reconnects until it gives up. The error it raises "
         "then reports the client's own 60s as though it were the keepalive interval, so it names neither the "
         "Dockerfile nor " + v + ". Leave the variable unset for the daemon's 15s default, or keep it under 60.";
}

// `quoted` shows the path in double quotes with a line break escaped, while `plain` is the raw
// path. For "/w\nRUN x" the message therefore holds a real line break in its later part, showing
// how the path would split the stanza. Whitespace covers more than ASCII: a no-break space is
// refused too.
std::string workdir_text(const std::string& quoted, const std::string& plain) {
  return "the workdir " + quoted + " is not one absolute path. The stanza writes it as `RUN mkdir -p " + plain +
         "` and `WORKDIR " + plain +
         "`: a relative path resolves against whatever WORKDIR the task left, whitespace splits the mkdir into "
         "several directories, and a line break writes an instruction nobody reviewed. Pass an absolute path such as "
         "/workspace.";
}

// Also expected when a WORKDIR instruction is there but names no path, as that leaves nothing to
// inherit either.
const std::string kInherit =
    "inherit_workdir was requested but the task Dockerfile sets no WORKDIR and no workdir option was given, so "
    "there is nothing to inherit: every exec with no cwd would run in `/`, and every relative path in it would "
    "resolve there. Pass a workdir, or set WORKDIR in the task Dockerfile.";

// Zero fits the option's unsigned 16-bit type, so the type alone cannot keep it out and it needs a
// refusal of its own.
const std::string kPortZero =
    "port is 0, under the PortNumber minimum of 1 (service model 2025-09-09). Port 0 means 'let the kernel choose' "
    "to a listener and is not a port the platform can forward to \u2014 a proxy token minted for it authorizes "
    "nothing, and an image whose hooks block names it has no reachable hook endpoint. Name the port the daemon "
    "actually listens on (9000 by default).";

// All options at their defaults, which the cases below show to mean port 9000, no workdir and no
// inheriting.
WrapOptions plain() { return WrapOptions{}; }
WrapOptions on_port(std::uint16_t port) {
  WrapOptions o;
  o.port = port;
  return o;
}
// With both a directory and `inherit` set, the directory given wins and the stanza writes it. An
// empty directory counts as none given, so no mkdir or WORKDIR line appears.
WrapOptions in_dir(const char* dir, bool inherit = false) {
  WrapOptions o;
  o.workdir = std::string(dir);
  o.inherit_workdir = inherit;
  return o;
}
WrapOptions inheriting() {
  WrapOptions o;
  o.inherit_workdir = true;
  return o;
}

struct Case {
  const char* name;
  std::string task;
  WrapOptions options;
  // Compared in full either way; `refused` decides whether it is held against the output or
  // against the error message.
  std::string expected;  // the wrapped text, or the refusal
  // Defaulted so that the accepted cases can leave it off.
  bool refused = false;
};

TEST(WrapDockerfile, Table) {
  // The directory is made and entered after the daemon is copied and before the ENV lines. The
  // other lines are those of `kStanza9000`, so a change to the stanza has to be made in both
  // texts.
  const std::string with_workdir_stanza =
      "COPY rozovu /rozovu\nRUN chmod 0755 /rozovu\nRUN mkdir -p /workspace\nWORKDIR /workspace\n"
      "ENV ROZOVU_PORT=9000\nENV ROZOVU_LOG=info\nEXPOSE 9000\nENTRYPOINT []\nCMD [\"/rozovu\"]\n";
  // `USER root` is put before the stanza when the last USER seen is not root. root, 0, 0:0 and
  // root:root count as root, but root:staff does not, because its group differs. A USER with no
  // argument clears an earlier one, so nothing is added. Lines in a heredoc body are not
  // instructions: a USER there is ignored, and a trailing backslash there continues nothing.
  // `<<<EOF`, and `<<EOF` on an ENV line, open no heredoc at all.
  const Case cases[] = {
      {"one FROM line", "FROM alpine", plain(), "FROM alpine\n" + kStanza9000},
      {"trailing newline kept", "FROM alpine\n", plain(), "FROM alpine\n" + kStanza9000},
      {"port 8080",
       "FROM alpine\n",
       on_port(8080),
       "FROM alpine\nCOPY rozovu /rozovu\nRUN chmod 0755 /rozovu\nENV ROZOVU_PORT=8080\nENV ROZOVU_LOG=info\n"
       "EXPOSE 8080\nENTRYPOINT []\nCMD [\"/rozovu\"]\n"},
      {"port 0", "FROM alpine\n", on_port(0), kPortZero, true},
      {"no FROM", "RUN echo hi\n", plain(), kNoFrom, true},
      {"empty text", "", plain(), kNoFrom, true},
      {"trailing backslash", "FROM alpine\nRUN echo a \\\n", plain(), continuation_text("'\\\\'"), true},
      {"continuation then comment still pending", "FROM alpine\nRUN echo a \\\n# note\n", plain(),
       continuation_text("'\\\\'"), true},
      {"continued then finished", "FROM alpine\nRUN echo a \\\n  b\n", plain(), "FROM alpine\nRUN echo a \\\n  b\n" + kStanza9000},
      {"backquote escape: trailing backquote continues", "# escape=`\nFROM alpine\nRUN echo a `\n", plain(),
       continuation_text("'`'"), true},
      {"backquote escape: trailing backslash does not", "# escape=`\nFROM alpine\nRUN dir c:\\\n", plain(),
       "# escape=`\nFROM alpine\nRUN dir c:\\\n" + kStanza9000},
      {"directive after a syntax line", "# syntax=docker/dockerfile:1\n# escape=`\nFROM a\nRUN x `\n", plain(),
       continuation_text("'`'"), true},
      {"directive after an instruction is a comment", "FROM a\n# escape=`\nRUN x \\\n", plain(),
       continuation_text("'\\\\'"), true},
      {"unterminated heredoc", "FROM alpine\nRUN <<EOF\necho hi\n", plain(), heredoc_text("EOF"), true},
      {"terminator indented is no terminator", "FROM alpine\nRUN <<EOF\necho hi\n  EOF\n", plain(), heredoc_text("EOF"),
       true},
      {"heredoc closed", "FROM alpine\nRUN <<EOF\necho \\\nEOF\n", plain(), "FROM alpine\nRUN <<EOF\necho \\\nEOF\n" + kStanza9000},
      {"strip-tabs closes on tabs and terminator", "FROM alpine\nRUN <<-\"END\"\n\techo hi\n\t\tEND\n", plain(),
       "FROM alpine\nRUN <<-\"END\"\n\techo hi\n\t\tEND\n" + kStanza9000},
      {"two heredocs close in order", "FROM a\nCOPY <<A <<'B' /x\na\nA\nb\n", plain(), heredoc_text("B"), true},
      {"three angle brackets open nothing", "FROM alpine\nRUN cat <<<EOF\n", plain(), "FROM alpine\nRUN cat <<<EOF\n" + kStanza9000},
      {"heredoc on ENV is no heredoc", "FROM alpine\nENV X <<EOF\n", plain(), "FROM alpine\nENV X <<EOF\n" + kStanza9000},
      {"USER 1000", "FROM a\nUSER 1000\n", plain(), "FROM a\nUSER 1000\nUSER root\n" + kStanza9000},
      {"USER root", "FROM a\nUSER root\n", plain(), "FROM a\nUSER root\n" + kStanza9000},
      {"USER 0", "FROM a\nUSER 0\n", plain(), "FROM a\nUSER 0\n" + kStanza9000},
      {"USER 0:0", "FROM a\nUSER 0:0\n", plain(), "FROM a\nUSER 0:0\n" + kStanza9000},
      {"USER root:root", "FROM a\nuser root:root\n", plain(), "FROM a\nuser root:root\n" + kStanza9000},
      {"USER root:staff", "FROM a\nUSER root:staff\n", plain(), "FROM a\nUSER root:staff\nUSER root\n" + kStanza9000},
      {"USER without argument clears", "FROM a\nUSER app\nUSER\n", plain(), "FROM a\nUSER app\nUSER\n" + kStanza9000},
      {"last USER counts", "FROM a\nUSER root\nUSER app\n", plain(), "FROM a\nUSER root\nUSER app\nUSER root\n" + kStanza9000},
      {"USER inside a heredoc body ignored", "FROM a\nRUN <<X\nUSER app\nX\n", plain(), "FROM a\nRUN <<X\nUSER app\nX\n" + kStanza9000},
      {"relative workdir", "FROM a\n", in_dir("work"), workdir_text("\"work\"", "work"), true},
      {"workdir with a space", "FROM a\n", in_dir("/my dir"), workdir_text("\"/my dir\"", "/my dir"), true},
      {"workdir with a line break", "FROM a\n", in_dir("/w\nRUN x"), workdir_text("\"/w\\nRUN x\"", "/w\nRUN x"),
       true},
      {"workdir with a no-break space", "FROM a\n", in_dir("/w\u00a0x"), workdir_text("\"/w\u00a0x\"", "/w\u00a0x"),
       true},
      {"workdir", "FROM a\n", in_dir("/workspace"), "FROM a\n" + with_workdir_stanza},
      {"empty workdir is none", "FROM a\n", in_dir(""), "FROM a\n" + kStanza9000},
      {"inherit with nothing to inherit", "FROM a\n", inheriting(), kInherit, true},
      {"inherit: WORKDIR without a path", "FROM a\nWORKDIR\n", inheriting(), kInherit, true},
      {"inherit: lowercase workdir", "FROM a\nworkdir /app\n", inheriting(), "FROM a\nworkdir /app\n" + kStanza9000},
      {"inherit with a workdir given", "FROM a\n", in_dir("/workspace", true), "FROM a\n" + with_workdir_stanza},
      {"keepalive 59", "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=59\n", plain(),
       "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=59\n" + kStanza9000},
      {"keepalive 60", "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=60\n", plain(), keepalive_text("60"), true},
      {"keepalive +75", "FROM a\nenv ROZOVU_SSE_KEEPALIVE_SECS=+75\n", plain(), keepalive_text("75"), true},
      {"keepalive non-numeric ignored", "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=9x0\n", plain(),
       "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=9x0\n" + kStanza9000},
      {"keepalive legacy 90", "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS 90\n", plain(), keepalive_text("90"), true},
      {"keepalive last usable wins", "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=90\nENV ROZOVU_SSE_KEEPALIVE_SECS=5\n", plain(),
       "FROM a\nENV ROZOVU_SSE_KEEPALIVE_SECS=90\nENV ROZOVU_SSE_KEEPALIVE_SECS=5\n" + kStanza9000},
      {"keepalive in a later word not read", "FROM a\nENV A=1 ROZOVU_SSE_KEEPALIVE_SECS=90\n", plain(),
       "FROM a\nENV A=1 ROZOVU_SSE_KEEPALIVE_SECS=90\n" + kStanza9000},
  };
  // The table is one loop, so each check carries the case name. The ASSERTs guard the reads of the
  // error or the value that follow them, at the price of ending the whole table at the first case
  // that goes the wrong way.
  for (const auto& c : cases) {
    auto r = wrap_dockerfile(c.task, c.options);
    if (c.refused) {
      ASSERT_FALSE(r.ok()) << c.name;
      // Every refusal has the same kind, so a caller can tell the reasons apart by the message
      // alone.
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg) << c.name;
      EXPECT_EQ(r.error().message(), c.expected) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      // Exact equality also shows that the task's own text is kept as it came, lowercase keywords
      // and escape directives included. A newline is added only where the last line lacks one, as
      // in "FROM alpine", so that the stanza starts on a line of its own.
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST(DockerfileText, FromReference) {
  // The first FROM decides. Comments and flags such as `--platform` are skipped, the keyword may
  // be in any case, and `AS build` is dropped. A first FROM holding just a flag gives no
  // reference, and the search does not move on to `FROM later`. Tabs work as separators, and a
  // carriage return at the line's end is not part of the name.
  const struct {
    const char* text;
    std::optional<std::string> reference;
  } cases[] = {
      {"FROM alpine:3", "alpine:3"},
      {"# c\nfrom --platform=linux/arm64 repo/img@sha256:abc AS build\nFROM other\n", "repo/img@sha256:abc"},
      {"FROM --platform=linux/arm64\nFROM later\n", std::nullopt},
      {"RUN x\n", std::nullopt},
      {"  FROM\tspaced\r\n", "spaced"},
  };
  for (const auto& c : cases) EXPECT_EQ(dockerfile::from_reference(c.text), c.reference) << c.text;

  // The managed base keeps its own name, al2023-1, whatever image the Dockerfile builds from; the
  // reference from the FROM line goes into `docker_ref`, without its platform flag.
  auto base = base_from_dockerfile("FROM --platform=linux/arm64 img:1\n");
  ASSERT_TRUE(base.ok());
  EXPECT_EQ(base->name, "al2023-1");
  EXPECT_EQ(base->docker_ref, "img:1");
  // The same missing FROM that leaves `from_reference` empty becomes an error here, worded
  // differently from the refusal `wrap_dockerfile` gives.
  auto none = base_from_dockerfile("RUN x\n");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "the Dockerfile has no FROM, so there is no image reference to pair the managed base with. Derive the "
            "base from the Dockerfile the task builds from.");
}

TEST(RozovuStanza, ProjectLayerAndDefaultDockerfile) {
  // With no workdir and no ecosystem, the default is the base's FROM line followed by the very
  // stanza that wrapping appends, so both routes share one expected text.
  EXPECT_EQ(dockerfile::default_dockerfile(9000, std::nullopt, control::BaseImage::al2023_1(), std::nullopt),
            "FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal\n" + kStanza9000);
  // No workdir is passed, yet an ecosystem brings in /project by itself. The order matters:
  // WORKDIR comes before the COPY because `./` resolves against it, and both package files are
  // copied before `npm ci`, which needs the lock file. The commands are joined with `&&`, so a
  // failed npm install stops the build step before `npm ci` runs.
  EXPECT_EQ(dockerfile::rozovu_stanza(9001, std::nullopt, Ecosystem::Npm),
            "COPY rozovu /rozovu\nRUN chmod 0755 /rozovu\nRUN mkdir -p /project\nWORKDIR /project\n"
            "COPY package.json package-lock.json ./\n"
            "RUN dnf -y --setopt=install_weak_deps=0 install nodejs22-npm && dnf clean all && npm ci\n"
            "ENV ROZOVU_PORT=9001\nENV ROZOVU_LOG=info\nEXPOSE 9001\nENTRYPOINT []\nCMD [\"/rozovu\"]\n");
}

}  // namespace
}  // namespace quorvel::image
