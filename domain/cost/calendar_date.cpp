#include "domain/cost/calendar_date.hpp"

#include <cstdio>

namespace quorvel::cost {

// Civil-date arithmetic over 400-year eras (H. Hinnant's days_from_civil).
std::int64_t CalendarDate::day_number() const {
  std::int64_t y = year_;
  const std::int64_t m = month_;
  const std::int64_t d = day_;
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CalendarDate CalendarDate::from_day_number(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return CalendarDate(static_cast<std::int16_t>(y), static_cast<std::uint8_t>(m), static_cast<std::uint8_t>(d));
}

CalendarDate CalendarDate::from_unix_time(UnixTime now) {
  return from_day_number(static_cast<std::int64_t>(now.secs / 86400));
}

std::uint32_t CalendarDate::packed() const {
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
    std::snprintf(buf, sizeof buf, "-%04d-%02u-%02u", -static_cast<int>(year_), unsigned{month_}, unsigned{day_});
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year_), unsigned{month_}, unsigned{day_});
  }
  return buf;
}

}  // namespace quorvel::cost
