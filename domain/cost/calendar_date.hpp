// A calendar day of the proleptic Gregorian calendar, as the cost model uses
// it: the day a rate table was read and the day its staleness is judged on.
#pragma once

#include <cstdint>
#include <string>

#include "domain/civil_time.hpp"
#include "domain/duration.hpp"

namespace quorvel::cost {

class CalendarDate {
 public:
  // 1970-01-01.
  constexpr CalendarDate() = default;
  // The caller passes a real date (month 1 to 12, day valid for the month).
  constexpr CalendarDate(std::int16_t year, std::uint8_t month, std::uint8_t day)
      : year_(year), month_(month), day_(day) {}

  // Days since 1970-01-01 (day 0) to the date; negative before it.
  static CalendarDate from_day_number(std::int64_t days);
  // The UTC day of a wall-clock instant.
  static CalendarDate from_unix_time(UnixTime now);
  // The day the clock port reports (`Clock::today_utc()`).
  static CalendarDate from_civil(const CivilDate& date);

  std::int16_t year() const { return year_; }
  std::uint8_t month() const { return month_; }
  std::uint8_t day() const { return day_; }

  std::int64_t day_number() const;
  // Signed count of days from `earlier` to this date.
  std::int64_t days_since(const CalendarDate& earlier) const { return day_number() - earlier.day_number(); }

  // The 32-bit form: year in the low 16 bits, then month, then day in the top byte.
  std::uint32_t packed() const;
  static CalendarDate from_packed(std::uint32_t bits);

  // "2026-08-07": year, month and day zero-padded to 4, 2 and 2 digits.
  std::string to_string() const;

  friend constexpr bool operator==(const CalendarDate&, const CalendarDate&) = default;

 private:
  std::int16_t year_ = 1970;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
};

}  // namespace quorvel::cost
