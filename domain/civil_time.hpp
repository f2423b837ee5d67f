// Civil (proleptic Gregorian) UTC dates and times.
#pragma once

#include <cstdint>
#include <string>

#include "domain/result.hpp"

namespace quorvel {

struct CivilDate {
  std::int32_t year = 1970;
  std::uint8_t month = 1;  // 1..12
  std::uint8_t day = 1;    // 1..31
  friend constexpr auto operator<=>(const CivilDate&, const CivilDate&) = default;
  friend constexpr bool operator==(const CivilDate&, const CivilDate&) = default;
  // "YYYY-MM-DD"
  std::string iso() const;
};

struct CivilDateTime {
  CivilDate date;
  std::uint8_t hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
};

// The date `days` days after 1970-01-01 (negative: before it).
CivilDate civil_from_days(std::int64_t days);
// Days from 1970-01-01 to the date.
std::int64_t days_from_civil(const CivilDate& date);

// The latest second a civil date-time here can hold (the end of 21968-12-31).
inline constexpr std::uint64_t kMaxCivilUnixSeconds = 631107503999ULL;

// The UTC date-time of `unix_seconds`; refused past kMaxCivilUnixSeconds.
Result<CivilDateTime> civil_from_unix(std::uint64_t unix_seconds);

}  // namespace quorvel
