// Text signatures as template arguments: counted at compile time, and
// joined from pieces (a keyword group's list shared by several methods).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace quorvel::py {

// How many parameters a parameter list ("a, b=None, *, c=0") shows, from
// `at` to its closing ")" or its end (here 3).
constexpr std::size_t count_listed(const char* chars, std::size_t n, std::size_t at) {
  std::size_t count = 0;
  int depth = 0;
  char quote = 0;
  bool named = false;  // the current piece has a name other than `*` or `/`
  for (std::size_t i = at; i <= n; ++i) {
    const char c = i < n ? chars[i] : ')';
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' && depth > 0) || c == ']' || c == '}') {
      --depth;
    } else if (depth == 0 && (c == ',' || c == ')')) {
      if (named) ++count;
      named = false;
      if (c == ')') break;
    } else if (depth == 0 && !named && c != ' ' && c != '*' && c != '/' && c != '=') {
      named = true;
    }
  }
  return count;
}

// A text signature (or a piece of one) as a template argument.
template <std::size_t N>
struct SignatureText {
  constexpr SignatureText() = default;
  constexpr SignatureText(const char (&s)[N]) { std::copy_n(s, N, chars); }
  char chars[N]{};
  constexpr std::string_view view() const { return std::string_view(chars, N - 1); }

  // How many parameters "name(a, b=None, *, c=0)" shows (here 3).
  constexpr std::size_t param_count() const {
    std::size_t i = 0;
    while (i < N && chars[i] != '(') ++i;
    return count_listed(chars, N - 1, i + 1);
  }
  // How many parameters a bare list "a, b=None, *, c=0" shows (here 3).
  constexpr std::size_t listed_count() const { return count_listed(chars, N - 1, 0); }
};

namespace detail {

template <SignatureText... Parts>
constexpr auto joined() {
  constexpr std::size_t n = ((sizeof(Parts.chars) - 1) + ... + 0) + 1;
  SignatureText<n> out;
  std::size_t at = 0;
  ((std::copy_n(Parts.chars, sizeof(Parts.chars) - 1, out.chars + at), at += sizeof(Parts.chars) - 1), ...);
  return out;
}

}  // namespace detail

// The pieces of a text signature as one: `py::join<"run(command, *, ", Keywords::text, ")">`.
template <SignatureText... Parts>
inline constexpr auto join = detail::joined<Parts...>();

}  // namespace quorvel::py
