// Reading Dockerfiles as far as the image checks need: lines, words, the
// first FROM reference, heredoc markers, ENV values and the root user. No
// Dockerfile is ever built here.
//
// A line is a piece between "\n" characters with one trailing "\r" removed; a
// word is a maximal run of non-whitespace (space, tab, "\v", "\f", "\r");
// keywords compare without regard to ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::dockerfile {

std::vector<std::string_view> lines(std::string_view text);
std::vector<std::string_view> words(std::string_view line);
// The first word of the line equals `keyword` ignoring ASCII case.
bool has_keyword(std::string_view line, std::string_view keyword);

// The next line of `text` from `pos` (advanced past its "\n") as an owned
// string, one trailing "\r" removed; none at the end of the text.
std::optional<std::string> next_line_owned(std::string_view text, std::size_t& pos);

// The reference of the first FROM line: its first word that does not begin
// with "--" (a digest pin included); none without a FROM line, or when that
// line holds only flags.
std::optional<std::string> from_reference(std::string_view text);

struct Heredoc {
  std::string terminator;
  bool strip_tabs = false;  // "<<-"

  friend bool operator==(const Heredoc&, const Heredoc&) = default;
};

// The heredoc markers among one instruction's words, in order.
std::vector<Heredoc> heredocs(const std::vector<std::string_view>& words);

// The value the ENV lines give `name`, read as an unsigned decimal with an
// optional "+", at most `max`: the key-value form ("NAME=value", the key exact)
// or the legacy one ("NAME value"); only the second word of each ENV line is
// read. An unusable value is ignored; the last usable one wins.
std::optional<std::uint64_t> env_number(std::string_view text, std::string_view name, std::uint64_t max);

// Some line's first word is WORKDIR and a second word follows.
bool sets_workdir(std::string_view text);

// A USER value that runs as root: a root user, or "user:group" with both root.
bool user_is_root(std::string_view value);

}  // namespace quorvel::dockerfile
