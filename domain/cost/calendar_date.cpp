/*
 * Converts a date to and from day numbers, a packed 32-bit form and text. Instants and day numbers
 * both end in from_civil, the one place where the year is narrowed, so it must fit 16 signed bits.
 */
#include "domain/cost/calendar_date.hpp"

#include <cstdio>

namespace quorvel::cost {

std::int64_t CalendarDate::day_number() const { return days_from_civil(CivilDate{year_, month_, day_}); }

CalendarDate CalendarDate::from_day_number(std::int64_t days) { return from_civil(civil_from_days(days)); }

CalendarDate CalendarDate::from_civil(const CivilDate& date) {
  return CalendarDate(static_cast<std::int16_t>(date.year), date.month, date.day);
}

CalendarDate CalendarDate::from_unix_time(UnixTime now) {
  // The division drops the time of day: 90000 seconds is day 1, 1970-01-02.
  return from_day_number(static_cast<std::int64_t>(now.secs / 86400));
}

std::uint32_t CalendarDate::packed() const {
  // Going through uint16_t keeps a negative year from sign-extending over month and day.
  // 2026-08-07 packs to 0x070807EA.
  return static_cast<std::uint32_t>(static_cast<std::uint16_t>(year_)) | (static_cast<std::uint32_t>(month_) << 16) |
         (static_cast<std::uint32_t>(day_) << 24);
}

CalendarDate CalendarDate::from_packed(std::uint32_t bits) {
  return CalendarDate(static_cast<std::int16_t>(static_cast<std::uint16_t>(bits & 0xFFFF)),
                      static_cast<std::uint8_t>((bits >> 16) & 0xFF), static_cast<std::uint8_t>(bits >> 24));
}

std::string CalendarDate::to_string() const {
  char buf[32];
  if (year_ < 0) {
    // The sign is written apart because %04d counts it in the width: -44 would print as -044, not
    // -0044.
    std::snprintf(buf, sizeof buf, "-%04d-%02u-%02u", -static_cast<int>(year_), unsigned{month_}, unsigned{day_});
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year_), unsigned{month_}, unsigned{day_});
  }
  return buf;
}

}  // namespace quorvel::cost
