/*
 * Scans a task Dockerfile once, line by line, to learn how it ends: inside a heredoc, inside a
 * continued instruction, and under which USER. Those answers decide whether lines appended at the
 * end would run as instructions of their own. Refusals come first, in a fixed order, and the
 * output is assembled only when none applies. The task text itself is kept byte for byte, with the
 * additions placed after it.
 */
#include "domain/image/wrap_dockerfile.hpp"

#include <deque>

#include "domain/control/launch_request.hpp"
#include "domain/image/dockerfile_checks.hpp"
#include "domain/image/dockerfile_text.hpp"
#include "domain/image/rozovu_stanza.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::image {
namespace {

constexpr std::uint16_t kDefaultPort = 9000;

// The escape character the leading parser directives set ("\" by default).
char escape_character(const std::vector<std::string_view>& lines) {
  // Directives count only at the very top, so the first blank line, instruction or ordinary
  // comment ends the search. With "# syntax=x" followed by "# escape=`", the first line is passed
  // over and the second yields the backquote.
  for (auto line : lines) {
    auto t = trim_whitespace(line);
    if (t.empty() || t.front() != '#') break;
    auto eq = t.find('=');
    if (eq == std::string_view::npos) break;
    auto key = ascii_lowercase(trim_whitespace(t.substr(1, eq - 1)));
    if (key == "escape") return trim_whitespace(t.substr(eq + 1)) == "`" ? '`' : '\\';
    if (key != "syntax" && key != "check") break;
  }
  return '\\';
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Walks code points rather than bytes, because a control character such as U+0085 takes two bytes
// in UTF-8.
bool is_one_absolute_path(std::string_view dir) {
  if (dir.empty() || dir.front() != '/') return false;
  for (std::size_t i = 0; i < dir.size();) {
    char32_t c = next_code_point(dir, i);
    if (is_white_space(c) || is_control(c)) return false;
  }
  return true;
}

}  // namespace

Result<std::string> wrap_dockerfile(std::string_view task, const WrapOptions& options) {
  const std::uint16_t port = options.port.value_or(kDefaultPort);
  if (!dockerfile::from_reference(task)) {
    return Error::invalid_arg(
        "the task Dockerfile has no FROM, so there is no image to append the rozovu stanza to and no base image to "
        "pair with it. Wrap the Dockerfile the task builds from, or pass `FROM <image>` for a task that names only "
        "an image.");
  }
  const auto all = dockerfile::lines(task);
  // Found before the scan, since it decides which line endings count as continuations.
  const char escape = escape_character(all);

  // One instruction can open several heredocs. Their bodies follow in the order they were opened,
  // so the front of the queue is the one being read.
  std::deque<dockerfile::Heredoc> open;
  std::string buffer;
  bool pending = false;
  std::optional<std::string> last_user;
  for (auto line : all) {
    // Body lines are data: a "USER" or a trailing escape in them must not affect the scan.
    if (!open.empty()) {
      std::string_view body = line;
      if (open.front().strip_tabs) {
        while (!body.empty() && body.front() == '\t') body.remove_prefix(1);
      }
      while (!body.empty() && body.back() == '\r') body.remove_suffix(1);
      if (body == open.front().terminator) open.pop_front();
      continue;
    }
    auto trimmed = trim_whitespace(line);
    // Blank and comment lines leave `buffer` and `pending` alone, so a continued instruction
    // carries on past them.
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto rest = trim_end_whitespace(line);
    // Whitespace after the escape character is ignored here, so "RUN a \" with trailing spaces
    // still continues.
    if (!rest.empty() && rest.back() == escape) {
      buffer.append(rest.substr(0, rest.size() - 1));
      buffer.push_back(' ');
      pending = true;
      continue;
    }
    buffer.append(rest);
    // Words are taken from the joined instruction, so a USER or a heredoc marker on a continued
    // line is still seen.
    const auto w = dockerfile::words(buffer);
    if (!w.empty()) {
      if (ascii_iequals(w[0], "USER")) {
        // The latest USER wins, and one without a name clears what was remembered.
        last_user = w.size() >= 2 ? std::optional<std::string>(std::string(w[1])) : std::nullopt;
      } else if (ascii_iequals(w[0], "RUN") || ascii_iequals(w[0], "COPY") || ascii_iequals(w[0], "ADD")) {
        // Heredocs are queued once the whole instruction has been read, because their bodies start
        // on the line after it.
        for (auto& h : dockerfile::heredocs(w)) open.push_back(std::move(h));
      }
    }
    buffer.clear();
    pending = false;
  }
  if (!open.empty()) {
    return Error::invalid_arg(
        "the task Dockerfile ends inside a heredoc that is never terminated (no line " +
        quote(open.front().terminator) +
        " closes it), so every line appended after it \u2014 the whole rozovu stanza \u2014 would become the "
        "heredoc's body. The image would build with no daemon in it and fail as a run-hook timeout. Terminate the "
        "heredoc.");
  }
  // Still set when the input ends before a line that finishes the instruction, even if comments or
  // blank lines follow the escape.
  if (pending) {
    const std::string shown = quote_first_char(std::string_view(&escape, 1));
    return Error::invalid_arg(
        "the task Dockerfile's last instruction ends with a line continuation (" + shown +
        "), so the first line appended after it \u2014 the rozovu stanza's `COPY rozovu /rozovu` \u2014 would be "
        "joined into that instruction instead of running. The image would build with no daemon in it and fail as "
        "a run-hook timeout. Finish the instruction, or drop the trailing " + shown + ".");
  }
  QV_CHECK(check_keepalive(task));
  QV_CHECK(control::check_port_number("port", port));

  std::optional<std::string_view> workdir;
  if (options.workdir && !options.workdir->empty()) workdir = *options.workdir;
  if (workdir && !is_one_absolute_path(*workdir)) {
    const std::string dir(*workdir);
    return Error::invalid_arg(
        "the workdir " + quote(dir) + " is not one absolute path. The stanza writes it as `RUN mkdir -p " + dir +
        "` and `WORKDIR " + dir +
        "`: a relative path resolves against whatever WORKDIR the task left, whitespace splits the mkdir into "
        "several directories, and a line break writes an instruction nobody reviewed. Pass an absolute path such "
        "as /workspace.");
  }
  // An explicit workdir satisfies this check, whatever the task text sets.
  if (!workdir && options.inherit_workdir && !dockerfile::sets_workdir(task)) {
    return Error::invalid_arg(
        "inherit_workdir was requested but the task Dockerfile sets no WORKDIR and no workdir option was given, so "
        "there is nothing to inherit: every exec with no cwd would run in `/`, and every relative path in it would "
        "resolve there. Pass a workdir, or set WORKDIR in the task Dockerfile.");
  }

  std::string out(task);
  // Without this newline the first appended line would join the task's last one.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // The appended chmod and mkdir would otherwise run as the task's user, and so would the daemon.
  // No line is added when no USER was seen.
  if (last_user && !dockerfile::user_is_root(*last_user)) out += "USER root\n";
  out += dockerfile::rozovu_stanza(port, workdir, std::nullopt);
  return out;
}

}  // namespace quorvel::image
