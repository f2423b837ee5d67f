/*
 * Answers narrow questions about a Dockerfile by cutting its text into lines and words, with no
 * parser state kept between calls. lines() and words() return views into their input, so the
 * caller's text must outlive them, while references and heredoc terminators come back as owned
 * strings. The FROM, ENV and WORKDIR readers each split the whole text anew and look at an
 * instruction's first word.
 */
#include "domain/image/dockerfile_text.hpp"

#include <charconv>

#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::dockerfile {
namespace {

bool is_word_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Strips one leading "+" because from_chars does not accept it, then requires digits throughout.
// "+8080" gives 8080, while "-1", "80a" and a lone "+" give none. A number too large for 64 bits
// comes back as an error from from_chars, and one above `max` is refused after parsing.
std::optional<std::uint64_t> parse_number(std::string_view v, std::uint64_t max) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n > max) return std::nullopt;
  return n;
}

}  // namespace

// Yields one more piece than there are newlines, so "a\n" gives "a" and an empty line, and empty
// text gives one empty line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_word_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_word_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool has_keyword(std::string_view line, std::string_view keyword) {
  auto w = words(line);
  return !w.empty() && ascii_iequals(w[0], keyword);
}

// Differs from lines() at the end of the text: "a\n" gives "a" and then none, without a final
// empty line. `pos` has to start at 0 and be handed back unchanged between calls.
std::optional<std::string> next_line_owned(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return std::nullopt;
  std::size_t nl = text.find('\n', pos);
  std::size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string line(text.substr(pos, end - pos));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pos = nl == std::string_view::npos ? text.size() : nl + 1;
  return line;
}

std::optional<std::string> from_reference(std::string_view text) {
  for (auto line : lines(text)) {
    auto w = words(line);
    if (w.empty() || !ascii_iequals(w[0], "FROM")) continue;
    for (std::size_t i = 1; i < w.size(); ++i) {
      // Takes the word after the flags and stops there, so "FROM --platform=linux/arm64 debian AS
      // build" gives "debian".
      if (w[i].substr(0, 2) != "--") return std::string(w[i]);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Heredoc> heredocs(const std::vector<std::string_view>& words) {
  std::vector<Heredoc> out;
  for (auto word : words) {
    if (word.substr(0, 2) != "<<") continue;
    std::string_view rest = word.substr(2);
    // Skips a bare "<<" and the shell's "<<<" here-string, neither of which opens a heredoc.
    if (rest.empty() || rest.front() == '<') continue;
    Heredoc h;
    if (rest.front() == '-') {
      h.strip_tabs = true;
      rest.remove_prefix(1);
    }
    // Removes one matching pair of quotes. For "<<-'EOF'" the dash sets strip_tabs first, and the
    // terminator becomes EOF.
    for (char q : {'"', '\''}) {
      if (rest.size() >= 2 && rest.front() == q && rest.back() == q) {
        rest = rest.substr(1, rest.size() - 2);
        break;
      }
    }
    if (rest.empty() || !is_ident_start(rest.front())) continue;
    bool ok = true;
    for (char c : rest) ok = ok && is_ident_char(c);
    if (!ok) continue;
    h.terminator = std::string(rest);
    out.push_back(std::move(h));
  }
  return out;
}

std::optional<std::uint64_t> env_number(std::string_view text, std::string_view name, std::uint64_t max) {
  std::optional<std::uint64_t> last;
  for (auto line : lines(text)) {
    auto w = words(line);
    if (w.size() < 2 || !ascii_iequals(w[0], "ENV")) continue;
    std::optional<std::string_view> value;
    // An "=" in the second word settles the form, so such a line is never read as the legacy one,
    // even when the key differs.
    if (auto eq = w[1].find('='); eq != std::string_view::npos) {
      if (w[1].substr(0, eq) == name) value = w[1].substr(eq + 1);
    } else if (w[1] == name && w.size() >= 3) {
      value = w[2];
    }
    if (!value) continue;
    if (auto n = parse_number(*value, max)) last = n;
  }
  return last;
}

bool sets_workdir(std::string_view text) {
  for (auto line : lines(text)) {
    auto w = words(line);
    if (w.size() >= 2 && ascii_iequals(w[0], "WORKDIR")) return true;
  }
  return false;
}

bool user_is_root(std::string_view value) {
  auto colon = value.find(':');
  if (colon == std::string_view::npos) return is_root_user(value);
  // Splits at the first colon and puts both halves through is_root_user, so a group it rejects
  // makes the whole value non-root.
  return is_root_user(value.substr(0, colon)) && is_root_user(value.substr(colon + 1));
}

}  // namespace quorvel::dockerfile
