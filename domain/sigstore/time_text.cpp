/*
 * Parses two timestamp formats into microseconds since the epoch. Both parsers read fixed-width
 * fields with digits, check them with valid_fields, read an optional fraction and combine
 * everything in compose. Both insist on consuming the whole text.
 */
#include "domain/sigstore/time_text.hpp"

#include "domain/civil_time.hpp"

namespace quorvel::sigstore {
namespace {

// Checks its own bounds. On failure out may hold a partial number, so callers use it only after
// success.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Second 60 is allowed for leap seconds; compose turns 23:59:60 into midnight of the next day.
// February 29 passes the table and is then checked against the year: 2000 passes, 2100 does not.
bool valid_fields(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) return false;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

Micros compose(int year, int month, int day, int hour, int minute, int second, std::int64_t micros) {
  std::int64_t days = days_from_civil(CivilDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)});
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second;
  return secs * 1'000'000 + micros;
}

// ".fraction" at `at`: advances past it and gives its microseconds.
bool fraction(std::string_view text, std::size_t& at, std::int64_t& micros) {
  micros = 0;
  if (at >= text.size() || text[at] != '.') return true;
  ++at;
  std::size_t start = at;
  // Weight of the next digit: ".5" gives 500000. After six digits it reaches 0, so later digits
  // are checked but add nothing.
  std::int64_t scale = 100'000;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    micros += (text[at] - '0') * scale;
    scale /= 10;
    ++at;
  }
  // A lone dot is refused, as are more than 18 digits.
  return at > start && at - start <= 18;
}

}  // namespace

std::optional<Micros> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test must come first: it makes the direct reads up to text[16] valid. The shortest
  // form is 19 characters plus "Z".
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return std::nullopt;
  if (!valid_fields(year, month, day, hour, minute, second)) return std::nullopt;
  std::size_t at = 19;
  std::int64_t micros = 0;
  if (!fraction(text, at, micros) || at >= text.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    int oh, om;
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // Local time is ahead of UTC for "+", so the offset is subtracted below: 12:00+02:00 becomes
    // 10:00 UTC.
    offset = (oh * 3600 + om * 60) * std::int64_t{1'000'000} * (text[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  return compose(year, month, day, hour, minute, second, micros) - offset;
}

std::optional<Micros> parse_generalized_time(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || !digits(text, 4, 2, month) || !digits(text, 6, 2, day) ||
      !digits(text, 8, 2, hour) || !digits(text, 10, 2, minute) || !digits(text, 12, 2, second))
    return std::nullopt;
  if (!valid_fields(year, month, day, hour, minute, second)) return std::nullopt;
  std::size_t at = 14;
  std::int64_t micros = 0;
  // Exactly one character may remain, and the length test guards the read of text[at].
  if (!fraction(text, at, micros) || at + 1 != text.size() || text[at] != 'Z') return std::nullopt;
  return compose(year, month, day, hour, minute, second, micros);
}

}  // namespace quorvel::sigstore
