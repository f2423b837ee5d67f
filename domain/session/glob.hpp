// Glob patterns over member paths, as download_dir selects them:
// case-sensitive; `*` matches any run of characters ("/" included), so `**`
// matches any number of components; `?` matches one character; `[abc]`,
// `[a-z]` and `[!a-z]` (or `[^a-z]`) match one character of a class; a
// backslash makes the next character literal. Matching works on bytes, so a
// multi-byte UTF-8 character is several characters to `?`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::session {

class Glob {
 public:
  // The pattern compiled; a refusal (InvalidArg) names what is wrong with it
  // ("unclosed character class", "dangling escape at the end").
  static Result<Glob> compile(std::string_view pattern);

  bool matches(std::string_view path) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Token {
    enum class Kind { Literal, Any, Star, Class } kind = Kind::Literal;
    char literal = 0;
    bool negated = false;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
  };
  std::string pattern_;
  std::vector<Token> tokens_;
};

}  // namespace quorvel::session
