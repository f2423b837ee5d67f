/*
 * Compiles a glob into a flat list of tokens, then matches paths against that list byte by byte.
 * Syntax errors surface only in compile, so matches has no failure to report and can run
 * repeatedly on one Glob without changing it. Each token other than a star consumes exactly one
 * byte, which lets the matcher move through tokens and path in step.
 */
#include "domain/session/glob.hpp"

namespace quorvel::session {
namespace {

Error refusal(std::string_view why) { return Error(ErrorKind::InvalidArg, std::string(why)); }

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    Token token;
    token.kind = Token::Kind::Literal;
    // An escaped character becomes a Literal token, so "\*" matches a real star and never reaches
    // the Star branch of matches.
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return refusal("dangling escape at the end");
      token.literal = pattern[i + 1];
      // A run of stars folds into one token, since "**" matches the same paths as "*".
      i += 2;
    } else if (c == '*') {
      while (i < pattern.size() && pattern[i] == '*') ++i;
      token.kind = Token::Kind::Star;
    } else if (c == '?') {
      token.kind = Token::Kind::Any;
      ++i;
    } else if (c == '[') {
      token.kind = Token::Kind::Class;
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        token.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        char lo = pattern[j];
        // A "]" in first place, also after "!" or "^", is a member of the class: "[]a]" matches
        // "]" or "a", while "[]" is unclosed.
        if (lo == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        if (lo == '\\') {
          if (j + 1 >= pattern.size()) return refusal("dangling escape at the end");
          lo = pattern[++j];
        }
        ++j;
        char hi = lo;
        // A "-" makes a range only when something other than "]" follows: "[a-c]" stores the pair
        // a to c, "[a-]" stores a and "-" as two single-character pairs.
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          hi = pattern[j + 1];
          j += 2;
          if (hi == '\\') {
            if (j >= pattern.size()) return refusal("dangling escape at the end");
            hi = pattern[j++];
          }
          // Compared as unsigned, as in matches, so bytes above 0x7F order the same way whatever
          // the sign of char.
          if (static_cast<unsigned char>(hi) < static_cast<unsigned char>(lo))
            return refusal("invalid range in a character class");
        }
        token.ranges.emplace_back(static_cast<unsigned char>(lo), static_cast<unsigned char>(hi));
      }
      if (!closed) return refusal("unclosed character class");
      i = j;
    } else {
      token.literal = c;
      ++i;
    }
    glob.tokens_.push_back(std::move(token));
  }
  return glob;
}

bool Glob::matches(std::string_view path) const {
  // Iterative wildcard matching with one backtrack point (the last star):
  // linear in practice, never exponential.
  std::size_t t = 0, p = 0;
  // npos means no star has been met yet, so a mismatch is final.
  std::size_t star_t = std::string_view::npos, star_p = 0;
  auto one = [&](const Token& token, unsigned char c) {
    switch (token.kind) {
      case Token::Kind::Literal: return static_cast<unsigned char>(token.literal) == c;
      case Token::Kind::Any: return true;
      case Token::Kind::Class: {
        bool in = false;
        for (auto [lo, hi] : token.ranges)
          if (c >= lo && c <= hi) in = true;
        return in != token.negated;
      }
      case Token::Kind::Star: return false;
    }
    return false;
  };
  while (p < path.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::Star) {
      star_t = t++;
      star_p = p;
    } else if (t < tokens_.size() && one(tokens_[t], static_cast<unsigned char>(path[p]))) {
      ++t;
      ++p;
    } else if (star_t != std::string_view::npos) {
      // The last star takes one more byte and the tokens after it start over. For "*ab" on "aab",
      // "b" fails against the second "a", so star_p becomes 1 and "ab" then matches from there.
      t = star_t + 1;
      p = ++star_p;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::Star) ++t;
  // Any token still left needs a byte the path no longer has. An empty pattern therefore matches
  // only an empty path.
  return t == tokens_.size();
}

}  // namespace quorvel::session
