// The build context's ignore file: its lines compiled into patterns, and the
// matcher that decides which paths a build leaves out.
//
// Patterns match whole paths relative to the context root, character by
// character (Unicode scalar values). "*" and "?" never match "/", "**" spans
// directories, a class "[...]" (negated by "^") may match "/". A failed
// (token, position) pair is remembered for the rest of one match, so several
// stars cost at most tokens x path length steps.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::image {

struct PatternChar {
  char32_t c;
};
struct PatternStar {};
struct PatternQuestion {};
struct PatternClass {
  std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive
  bool negated = false;
};
struct PatternAnyDirs {};  // "**" with more pattern after it
struct PatternAnyRest {};  // "**" (or "**/") at the very end

using PatternToken = std::variant<PatternChar, PatternStar, PatternQuestion, PatternClass, PatternAnyDirs,
                                  PatternAnyRest>;

struct IgnorePattern {
  std::vector<PatternToken> tokens;
  bool exception = false;  // the line began with "!"
};

// The patterns of an ignore file's text, in file order; a malformed line is
// refused (InvalidArg) as "{file}: the ignore pattern ... is malformed: ..."
// or "{file}: illegal exclusion pattern ...".
Result<std::vector<IgnorePattern>> parse_ignore_file(std::string_view text, std::string_view file);

// Compiles one cleaned pattern text; the refusal's reason on failure.
Result<std::vector<PatternToken>> compile_pattern(std::string_view text);

// The whole text matches the whole pattern.
bool match_pattern(const std::vector<PatternToken>& tokens, std::string_view text);

// Whether the patterns leave `path` out: a pattern applies when it matches the
// path or one of its ancestor directories; the last that applies decides.
bool is_excluded(const std::vector<IgnorePattern>& patterns, std::string_view path);

}  // namespace quorvel::image
