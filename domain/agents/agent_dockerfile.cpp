/*
 * Splices the agent layers into a default Dockerfile by finding two exact lines in it.
 * agent_dockerfile checks the pins, splits the text, locates both lines, and then copies it out
 * with the layers added after one and the other replaced. Pins must be checked before npm_packages
 * puts them into a RUN line, since it copies them unquoted.
 */
#include "domain/agents/agent_dockerfile.hpp"

#include <vector>

#include "domain/agents/constants.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::agents {
namespace {

bool pin_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".+-_~^").find(c) != std::string_view::npos;
}

// A final newline adds no empty line, while blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Error no_splice_point(std::string_view line) {
  return Error(ErrorKind::Unexpected, "$default_dockerfile no longer emits `" + std::string(line) +
                                          "`, so the agent layers have no splice point. Update agents::dockerfile "
                                          "beside the stanza change.");
}

}  // namespace

// No pin is fine, an empty one is not. "1.2.3-beta" passes; "1.2 && x" fails on its spaces and
// ampersands.
Result<void> check_cli_pin(const AgentSpec& spec) {
  if (!spec.cli_version) return {};
  const std::string& pin = *spec.cli_version;
  bool ok = !pin.empty();
  for (char c : pin) ok = ok && pin_char(c);
  if (!ok) {
    return Error::invalid_arg("the cli_version " + quote(pin) + " of " + std::string(kind_name(spec.agent)) +
                              " is not a version: a pin holds only letters, digits and .+-_~^, because it is "
                              "written into the image's build steps.");
  }
  return {};
}

std::string npm_packages(std::span<const AgentSpec> specs) {
  std::string words;
  for (const auto& spec : sorted_by_kind(specs)) {
    if (!words.empty()) words += ' ';
    words += profile_of(spec.agent).npm_package;
    if (spec.cli_version) (words += '@') += *spec.cli_version;
  }
  return words;
}

Result<std::string> agent_dockerfile(std::string_view default_dockerfile, std::span<const AgentSpec> specs) {
  for (const auto& spec : specs) {
    QV_CHECK(check_cli_pin(spec));
  }
  const auto lines = split_lines(default_dockerfile);
  // `lines.size()` stands for "not found", which also makes the loop keep the first match. Lines
  // are compared whole, so an extra space or a trailing carriage return prevents a match.
  std::size_t chmod_at = lines.size(), mkdir_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (chmod_at == lines.size() && lines[i] == kDaemonChmodLine) chmod_at = i;
    if (mkdir_at == lines.size() && lines[i] == kWorkdirMkdirLine) mkdir_at = i;
  }
  if (chmod_at == lines.size()) return no_splice_point(kDaemonChmodLine);
  if (mkdir_at == lines.size()) return no_splice_point(kWorkdirMkdirLine);

  const std::string uid = std::to_string(kAgentUid), gid = std::to_string(kAgentGid);
  const std::string workdir(kWorkdir);
  // One entry per output line. The passwd entry ends in a backslash and continues in the group
  // entry, so those two must stay adjacent. The ids and home directory come from the same
  // constants as the chown below.
  const std::vector<std::string> layers = {
      "",
      "# The coding agents. Node 22 runs both CLIs; the rest is what a coding agent",
      "# expects of a working shell. Unpinned unless a cli_version was given, so the",
      "# image carries the registry's latest at build time and a pin changes the reuse hash.",
      "RUN dnf install -y --setopt=install_weak_deps=0 nodejs22 nodejs22-npm python3 git tar gzip which findutils "
      "procps-ng && dnf clean all",
      "RUN npm install -g " + npm_packages(specs) + " && npm cache clean --force",
      "",
      "# The non-root user the agents run as. Appended directly because `useradd` is not",
      "# in the minimal base. Not decoration: Claude Code refuses --dangerously-skip-permissions",
      "# as root and then denies its own tool calls while still reporting (measured: zero",
      "# shell calls as uid 0, 147 as uid 1000 on the same task).",
      "RUN echo \"agent:x:" + uid + ":" + gid + "::" + workdir + ":/bin/bash\" >> /etc/passwd \\",
      "    && echo \"agent:x:" + gid + ":\" >> /etc/group",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == mkdir_at) {
      // Replaces the matched line with `RUN mkdir -p /workspace && chown 1000:1000 /workspace`.
      // Numeric ids need no passwd entry, so this works on either side of the layer that adds the
      // user.
      out += "RUN mkdir -p " + workdir + " && chown " + uid + ":" + gid + " " + workdir;
    } else {
      out += lines[i];
    }
    out += '\n';
    if (i == chmod_at) {
      for (const auto& layer : layers) (out += layer) += '\n';
    }
  }
  return out;
}

}  // namespace quorvel::agents
