// The Dockerfile readers, the wrapper that appends the rozovu stanza to a
// caller's task Dockerfile, and the build guard's checks of a caller's own
// Dockerfile. The task is also scanned here by a reference written from the
// readers' and the wrapper's stated rules (lines, words, the escape
// directive, continuations, heredoc markers and bodies, the last USER, the
// keepalive setting), and:
// - every reader agrees with the reference;
// - the wrapper refuses exactly when the reference finds a reason, naming
//   the first one, and otherwise returns the task, a newline when it lacks
//   one, "USER root" when the last USER is not root, and the stanza;
// - in what it returns, the reference reads every stanza line as an
//   instruction of its own, with no heredoc open and nothing continued, and
//   the last USER before the stanza is root (or there is none);
// - what it returns wraps again to itself and the stanza, and passes the
//   build guard's checks of an own Dockerfile for the same base and port.
//
// Input: one byte of options (port, workdir, inherit_workdir), then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/control/image_build_request.hpp"
#include "domain/image/build_request_checks.hpp"
#include "domain/image/dockerfile_checks.hpp"
#include "domain/image/dockerfile_text.hpp"
#include "domain/image/rozovu_stanza.hpp"
#include "domain/image/wrap_dockerfile.hpp"
#include "domain/region.hpp"
#include "domain/text.hpp"

namespace {

using namespace quorvel;

// ---- the reference ----

std::vector<std::string_view> ref_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

std::vector<std::string_view> ref_words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    const bool space = i == line.size() || is_space(line[i]);
    if (!space && start == std::string_view::npos) start = i;
    if (space && start != std::string_view::npos) {
      out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return out;
}

bool keyword_is(const std::vector<std::string_view>& words, std::string_view keyword) {
  if (words.empty() || words[0].size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    char c = words[0][i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

std::vector<dockerfile::Heredoc> ref_heredocs(const std::vector<std::string_view>& words) {
  std::vector<dockerfile::Heredoc> out;
  for (auto word : words) {
    if (!word.starts_with("<<")) continue;
    std::string_view rest = word.substr(2);
    if (rest.empty() || rest.front() == '<') continue;
    dockerfile::Heredoc h;
    if (rest.front() == '-') {
      h.strip_tabs = true;
      rest.remove_prefix(1);
    }
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      rest = rest.substr(1, rest.size() - 2);
    else if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'')
      rest = rest.substr(1, rest.size() - 2);
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    bool ok = !rest.empty() && letter(rest.front());
    for (char c : rest) ok = ok && (letter(c) || (c >= '0' && c <= '9'));
    if (!ok) continue;
    h.terminator = std::string(rest);
    out.push_back(h);
  }
  return out;
}

std::optional<std::string> ref_from(std::string_view text) {
  for (auto line : ref_lines(text)) {
    const auto w = ref_words(line);
    if (!keyword_is(w, "FROM")) continue;
    for (std::size_t i = 1; i < w.size(); ++i)
      if (!w[i].starts_with("--")) return std::string(w[i]);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ref_number(std::string_view v, std::uint64_t max) {
  if (v.starts_with("+")) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> ref_env(std::string_view text, std::string_view name, std::uint64_t max) {
  std::optional<std::uint64_t> last;
  for (auto line : ref_lines(text)) {
    const auto w = ref_words(line);
    if (w.size() < 2 || !keyword_is(w, "ENV")) continue;
    std::optional<std::string_view> value;
    const std::size_t eq = w[1].find('=');
    if (eq != std::string_view::npos) {
      if (w[1].substr(0, eq) == name) value = w[1].substr(eq + 1);
    } else if (w[1] == name && w.size() >= 3) {
      value = w[2];
    }
    if (value)
      if (auto n = ref_number(*value, max)) last = n;
  }
  return last;
}

bool ref_sets_workdir(std::string_view text) {
  for (auto line : ref_lines(text))
    if (const auto w = ref_words(line); w.size() >= 2 && keyword_is(w, "WORKDIR")) return true;
  return false;
}

bool ref_root(std::string_view user) {
  auto root = [](std::string_view u) { return u == "root" || u == "0"; };
  const std::size_t colon = user.find(':');
  if (colon == std::string_view::npos) return root(user);
  return root(user.substr(0, colon)) && root(user.substr(colon + 1));
}

// The escape character of the leading parser directives.
char ref_escape(const std::vector<std::string_view>& lines) {
  for (auto line : lines) {
    const std::string_view t = trim_whitespace(line);
    const std::size_t eq = t.find('=');
    if (!t.starts_with("#") || eq == std::string_view::npos) break;
    const std::string key = ascii_lowercase(trim_whitespace(t.substr(1, eq - 1)));
    if (key == "escape") return trim_whitespace(t.substr(eq + 1)) == "`" ? '`' : '\\';
    if (key != "syntax" && key != "check") break;
  }
  return '\\';
}

struct Instruction {
  std::size_t first_line = 0;  // where it began
  std::string text;            // its lines joined
};

struct Scan {
  std::vector<Instruction> instructions;
  std::deque<dockerfile::Heredoc> open;  // heredocs still open at the end
  bool pending = false;                  // a continuation at the end
  std::optional<std::string> last_user;
};

Scan ref_scan(std::string_view text) {
  Scan s;
  const auto lines = ref_lines(text);
  const char escape = ref_escape(lines);
  std::string buffer;
  std::size_t began = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!s.open.empty()) {
      std::string_view body = line;
      if (s.open.front().strip_tabs)
        while (body.starts_with('\t')) body.remove_prefix(1);
      while (body.ends_with('\r')) body.remove_suffix(1);
      if (body == s.open.front().terminator) s.open.pop_front();
      continue;
    }
    const std::string_view trimmed = trim_whitespace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const std::string_view rest = trim_end_whitespace(line);
    if (!s.pending) began = i;
    if (rest.back() == escape) {
      buffer.append(rest.substr(0, rest.size() - 1)).push_back(' ');
      s.pending = true;
      continue;
    }
    buffer.append(rest);
    const auto w = ref_words(buffer);
    if (keyword_is(w, "USER")) {
      s.last_user = w.size() >= 2 ? std::optional<std::string>(std::string(w[1])) : std::nullopt;
    } else if (keyword_is(w, "RUN") || keyword_is(w, "COPY") || keyword_is(w, "ADD")) {
      for (auto& h : ref_heredocs(w)) s.open.push_back(h);
    }
    s.instructions.push_back(Instruction{began, buffer});
    buffer.clear();
    s.pending = false;
  }
  return s;
}

// ---- the checks ----

void check_readers(std::string_view text) {
  const auto lines = dockerfile::lines(text);
  if (lines != ref_lines(text)) std::abort();
  // The owned lines are the same lines, but for the empty one after a final newline.
  std::vector<std::string> owned;
  std::size_t pos = 0;
  while (auto line = dockerfile::next_line_owned(text, pos)) owned.push_back(std::move(*line));
  const std::size_t expected = lines.size() - (text.empty() || text.ends_with('\n') ? 1 : 0);
  if (owned.size() != expected) std::abort();
  for (std::size_t i = 0; i < owned.size(); ++i)
    if (owned[i] != lines[i]) std::abort();

  for (auto line : lines) {
    const auto w = dockerfile::words(line);
    if (w != ref_words(line)) std::abort();
    if (dockerfile::has_keyword(line, "run") != keyword_is(w, "RUN")) std::abort();
    const auto h = dockerfile::heredocs(w);
    const auto r = ref_heredocs(w);
    if (h.size() != r.size()) std::abort();
    for (std::size_t i = 0; i < h.size(); ++i)
      if (!(h[i] == r[i])) std::abort();
    if (!w.empty() && dockerfile::user_is_root(w.back()) != ref_root(w.back())) std::abort();
  }
  if (dockerfile::from_reference(text) != ref_from(text)) std::abort();
  for (std::uint64_t max : {std::uint64_t{59}, std::uint64_t{65535}, std::numeric_limits<std::uint64_t>::max()}) {
    if (dockerfile::env_number(text, "ROZOVU_SSE_KEEPALIVE_SECS", max) != ref_env(text, "ROZOVU_SSE_KEEPALIVE_SECS", max))
      std::abort();
    if (dockerfile::env_number(text, "ROZOVU_PORT", max) != ref_env(text, "ROZOVU_PORT", max)) std::abort();
  }
  if (dockerfile::sets_workdir(text) != ref_sets_workdir(text)) std::abort();

  const auto keepalive = ref_env(text, "ROZOVU_SSE_KEEPALIVE_SECS", std::numeric_limits<std::uint64_t>::max());
  if (image::check_keepalive(text).ok() != (!keepalive || *keepalive < 60)) std::abort();
  auto base = image::base_from_dockerfile(text);
  if (base.ok() != ref_from(text).has_value()) std::abort();
  if (base.ok() && base.value().docker_ref != *ref_from(text)) std::abort();
}

// The build guard's checks of `dockerfile` as a request's own, with the base
// its FROM names and the given agent port.
Result<void> guard(std::string_view dockerfile, std::uint16_t port) {
  control::ImageBuildRequest request("fuzz", {}, "s3://bucket/fuzz/artifact.zip",
                                     "arn:aws:iam::123456789012:role/build");
  request.dockerfile = std::string(dockerfile);
  if (auto reference = dockerfile::from_reference(dockerfile)) request.base_image.docker_ref = *reference;
  return image::check_build_request(Region::us_east_1(), port, request);
}

bool refused_for(const Result<std::string>& r, std::string_view opening) {
  return !r.ok() && r.error().kind() == ErrorKind::InvalidArg && r.error().message().starts_with(opening);
}

void check_wrap(std::string_view task, const image::WrapOptions& options) {
  const auto wrapped = image::wrap_dockerfile(task, options);
  const Scan scan = ref_scan(task);
  const auto keepalive = ref_env(task, "ROZOVU_SSE_KEEPALIVE_SECS", std::numeric_limits<std::uint64_t>::max());
  const std::uint16_t port = options.port.value_or(9000);
  const std::optional<std::string> workdir =
      options.workdir && !options.workdir->empty() ? options.workdir : std::nullopt;

  // The first reason to refuse, in the wrapper's order.
  if (!ref_from(task)) {
    if (!refused_for(wrapped, "the task Dockerfile has no FROM")) std::abort();
    return;
  }
  if (!scan.open.empty()) {
    if (!refused_for(wrapped, "the task Dockerfile ends inside a heredoc that is never terminated (no line " +
                                  quote(scan.open.front().terminator) + " closes it)"))
      std::abort();
    return;
  }
  if (scan.pending) {
    if (!refused_for(wrapped, "the task Dockerfile's last instruction ends with a line continuation")) std::abort();
    return;
  }
  if (keepalive && *keepalive >= 60) {
    if (!refused_for(wrapped, "the Dockerfile sets ENV ROZOVU_SSE_KEEPALIVE_SECS=" + std::to_string(*keepalive) + " "))
      std::abort();
    return;
  }
  if (port == 0) {
    if (!refused_for(wrapped, "port is 0")) std::abort();
    return;
  }
  if (workdir && *workdir != "/workspace") {  // the only good one among those the input picks
    if (!refused_for(wrapped, "the workdir ")) std::abort();
    return;
  }
  if (!workdir && options.inherit_workdir && !ref_sets_workdir(task)) {
    if (!refused_for(wrapped, "inherit_workdir was requested")) std::abort();
    return;
  }
  if (!wrapped.ok()) std::abort();

  // What it returns.
  const std::string& out = wrapped.value();
  const bool add_root = scan.last_user && !ref_root(*scan.last_user);
  const std::string stanza = dockerfile::rozovu_stanza(port, workdir, std::nullopt);
  std::string expected(task);
  if (expected.empty() || expected.back() != '\n') expected.push_back('\n');
  const std::size_t appended_from = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  if (add_root) expected += "USER root\n";
  expected += stanza;
  if (out != expected) std::abort();

  // Read back: every appended line an instruction of its own, in order, and
  // nothing left open.
  const Scan after = ref_scan(out);
  if (!after.open.empty() || after.pending) std::abort();
  const auto appended = ref_lines(std::string_view(out).substr(out.size() - stanza.size() - (add_root ? 10 : 0)));
  std::size_t n = 0;
  for (const auto& ins : after.instructions) {
    if (ins.first_line < appended_from) continue;
    if (n >= appended.size() || ins.first_line != appended_from + n || ins.text != appended[n]) std::abort();
    ++n;
  }
  if (n + 1 != appended.size()) std::abort();  // all but the empty piece after the final newline
  if (after.last_user && !ref_root(*after.last_user)) std::abort();

  // Wrapped again: the same text and the stanza once more.
  const auto again = image::wrap_dockerfile(out, options);
  if (!again.ok() || again.value() != out + stanza) std::abort();

  // The build guard takes it for the same base and port.
  if (!guard(out, port).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  check_readers(text);

  image::WrapOptions options;
  static const std::optional<std::uint16_t> kPorts[] = {std::nullopt, 0, 8080, 65535};
  options.port = kPorts[flags & 3];
  static const std::optional<std::string> kDirs[] = {std::nullopt, "", "/workspace", "workspace", "/a b",
                                                     "/x\xc2\x85", "/t\tab", std::nullopt};
  options.workdir = kDirs[(flags >> 2) & 7];
  options.inherit_workdir = (flags & 0x20) != 0;
  check_wrap(text, options);

  // The guard on the text itself: a refusal is InvalidArg; what it lets
  // through starts a process of its own (a CMD with a value) and leaves no
  // ENTRYPOINT in front of it (the last one, if any, an empty list).
  auto checked = guard(text, options.port.value_or(9000));
  if (!checked.ok()) {
    if (checked.error().kind() != ErrorKind::InvalidArg) std::abort();
    return 0;
  }
  bool cmd = false;
  std::optional<std::string_view> entrypoint;
  for (auto line : ref_lines(text)) {
    const auto w = ref_words(line);
    if (keyword_is(w, "CMD") && w.size() >= 2) cmd = true;
    if (keyword_is(w, "ENTRYPOINT")) entrypoint = trim_whitespace(line.substr(w[0].data() + w[0].size() - line.data()));
  }
  if (!cmd) std::abort();
  if (entrypoint && (!entrypoint->starts_with('[') || !entrypoint->ends_with(']') ||
                     !trim_whitespace(entrypoint->substr(1, entrypoint->size() - 2)).empty()))
    std::abort();
  return 0;
}
