/*
 * Decides which build context paths an ignore file excludes. parse_ignore_file takes the text line
 * by line, normalizes each pattern and compiles it to tokens, failing on the first malformed one.
 * is_excluded then runs those tokens against a path and its parent directories, in file order,
 * because a later pattern can overturn an earlier one. Patterns and paths are both decoded to code
 * points, so a single wildcard stands for a character rather than a byte.
 */
#include "domain/image/ignore_patterns.hpp"

#include <unordered_set>

#include "domain/text.hpp"

namespace quorvel::image {
namespace {

std::u32string decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) out.push_back(next_code_point(text, i));
  return out;
}

// Turns a range's end back into UTF-8 for the error message. U+00E9 takes the two-byte branch and
// gives C3 A9.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

// "/", "." and ".." resolved; the leading "/" of an anchored pattern dropped.
std::string clean_pattern(std::string_view text) {
  const bool anchored = !text.empty() && text.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." removes the segment before it, so "a/./b/../c" becomes "a/c". With nothing left to
      // remove, it is kept in a relative pattern and dropped in an anchored one: "../x" stays as
      // it is, and "/../x" becomes "x".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!anchored) {
        kept.push_back(seg);
      }
    } else {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (kept.empty()) return anchored ? "/" : ".";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

// Backtracking matcher over one pattern and one text. It holds references to both, so they must
// outlive it, and `failed` is valid for that pair only.
struct Matcher {
  const std::vector<PatternToken>& tokens;
  const std::u32string& text;
  std::unordered_set<std::uint64_t> failed;

  bool in_class(const PatternClass& cls, char32_t c) const {
    bool in = false;
    for (auto [lo, hi] : cls.ranges) in = in || (lo <= c && c <= hi);
    return in != cls.negated;
  }

  bool match(std::size_t i, std::size_t t) {
    // Packs the token index into the upper 32 bits and the text position into the lower.
    // Remembering failed pairs keeps patterns with several wildcards from retrying the same suffix
    // again and again; a success needs no record, because it ends the search.
    const std::uint64_t key = (static_cast<std::uint64_t>(i) << 32) | t;
    if (failed.count(key)) return false;
    if (run(i, t)) return true;
    failed.insert(key);
    return false;
  }

  bool run(std::size_t i, std::size_t t) {
    if (i == tokens.size()) return t == text.size();
    const auto& token = tokens[i];
    if (auto* ch = std::get_if<PatternChar>(&token)) {
      return t < text.size() && text[t] == ch->c && match(i + 1, t + 1);
    }
    if (std::holds_alternative<PatternQuestion>(token)) {
      return t < text.size() && text[t] != U'/' && match(i + 1, t + 1);
    }
    if (auto* cls = std::get_if<PatternClass>(&token)) {
      return t < text.size() && in_class(*cls, text[t]) && match(i + 1, t + 1);
    }
    if (std::holds_alternative<PatternStar>(token)) {
      // Tries the empty run first and then one character more each time. The rest of the pattern
      // is tried at a slash, but the star never moves past it.
      for (std::size_t p = t;; ++p) {
        if (match(i + 1, p)) return true;
        if (p >= text.size() || text[p] == U'/') return false;
      }
    }
    if (std::holds_alternative<PatternAnyDirs>(token)) {
      if (match(i + 1, t)) return true;
      for (std::size_t p = t; p < text.size(); ++p) {
        if (text[p] == U'/' && match(i + 1, p + 1)) return true;
      }
      return false;
    }
    // Can accept without looking further, since compile_pattern emits this token only at the end
    // of a pattern.
    return true;  // AnyRest
  }
};

}  // namespace

Result<std::vector<PatternToken>> compile_pattern(std::string_view text) {
  const std::u32string s = decode(text);
  std::vector<PatternToken> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == U'*') {
      if (i + 1 < s.size() && s[i + 1] == U'*') {
        i += 2;
        if (i < s.size() && s[i] == U'/') ++i;
        if (i >= s.size()) {
          out.emplace_back(PatternAnyRest{});
        } else {
          out.emplace_back(PatternAnyDirs{});
        }
        continue;
      }
      out.emplace_back(PatternStar{});
      ++i;
    } else if (c == U'?') {
      out.emplace_back(PatternQuestion{});
      ++i;
    } else if (c == U'\\') {
      // A backslash makes the next character literal; at the very end of the pattern it stands for
      // itself.
      out.emplace_back(PatternChar{i + 1 < s.size() ? s[i + 1] : U'\\'});
      i += 2;
    } else if (c == U'[') {
      ++i;
      PatternClass cls;
      if (i < s.size() && s[i] == U'^') {
        cls.negated = true;
        ++i;
      }
      bool closed = false;
      while (i < s.size()) {
        char32_t lo = s[i];
        // A "]" closes the class only after at least one member, so "[]a]" holds "]" and "a".
        if (lo == U']' && !cls.ranges.empty()) {
          closed = true;
          ++i;
          break;
        }
        if (lo == U'\\') {
          if (i + 1 >= s.size()) return Error::invalid_arg("a class ends in an escape");
          lo = s[++i];
        }
        ++i;
        // A dash forms a range only with an end other than "]" after it. "[a-c]" gives one range,
        // while "[a-]" gives the two members "a" and "-".
        if (i + 1 < s.size() && s[i] == U'-' && s[i + 1] != U']') {
          char32_t hi = s[i + 1];
          i += 2;
          if (hi == U'\\') {
            if (i >= s.size()) return Error::invalid_arg("a class ends in an escape");
            hi = s[i++];
          }
          if (hi < lo) {
            return Error::invalid_arg("the class range " + encode(lo) + "-" + encode(hi) + " runs backwards");
          }
          cls.ranges.emplace_back(lo, hi);
        } else {
          cls.ranges.emplace_back(lo, lo);
        }
      }
      if (!closed) return Error::invalid_arg("a `[` is never closed");
      out.emplace_back(std::move(cls));
    } else {
      out.emplace_back(PatternChar{c});
      ++i;
    }
  }
  return out;
}

Result<std::vector<IgnorePattern>> parse_ignore_file(std::string_view text, std::string_view file) {
  std::vector<IgnorePattern> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_whitespace(line);
    if (!trimmed.empty() && trimmed.front() != '#') {
      std::string_view rest = trimmed;
      IgnorePattern pattern;
      if (rest.front() == '!') {
        pattern.exception = true;
        rest.remove_prefix(1);
        if (rest.empty()) {
          return Error::invalid_arg(std::string(file) +
                                    ": illegal exclusion pattern \"!\": an exception needs a pattern after the `!`.");
        }
      }
      // The "!" is already gone here, so cleaning and compiling see only the pattern; the error
      // still quotes the line as written.
      auto tokens = compile_pattern(clean_pattern(rest));
      if (!tokens) {
        return Error::invalid_arg(std::string(file) + ": the ignore pattern " + quote(trimmed) +
                                  " is malformed: " + tokens.error().message());
      }
      pattern.tokens = std::move(*tokens);
      out.push_back(std::move(pattern));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool match_pattern(const std::vector<PatternToken>& tokens, std::string_view text) {
  const std::u32string s = decode(text);
  Matcher m{tokens, s, {}};
  return m.match(0, 0);
}

bool is_excluded(const std::vector<IgnorePattern>& patterns, std::string_view path) {
  bool excluded = false;
  for (const auto& p : patterns) {
    bool applies = match_pattern(p.tokens, path);
    // Tests each parent directory too, shortest first, so "node_modules" also covers
    // "node_modules/x/y.js".
    for (std::size_t slash = path.find('/'); !applies && slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      applies = match_pattern(p.tokens, path.substr(0, slash));
    }
    // The last pattern that applies wins. After "logs", a later "!logs/keep.txt" brings that one
    // file back.
    if (applies) excluded = !p.exception;
  }
  return excluded;
}

}  // namespace quorvel::image
