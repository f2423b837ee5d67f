/*
 * Converts between calendar dates and a count of days from 1970-01-01 with integer arithmetic
 * alone, in a year that begins in March so that the leap day comes last. civil_from_unix splits a
 * second count into whole days, which go to civil_from_days, and a remainder that becomes the time
 * of day; days_from_civil runs the same arithmetic backwards.
 */
#include "domain/civil_time.hpp"

#include <cstdio>

namespace quorvel {

std::string CivilDate::iso() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(year), static_cast<unsigned>(month),
                static_cast<unsigned>(day));
  return buf;
}

// Days-from-civil and its inverse over 400-year eras of 146097 days.
CivilDate civil_from_days(std::int64_t days) {
  // Day 0 becomes 719468: era 4, day 135080 of it, year of era 369, day of year 306, which comes
  // out as 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative values are lowered by 146096 first; this keeps doe
  // within 0..146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint32_t>(days - era * 146097);
  const std::uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint32_t mp = (5 * doy + 2) / 153;
  const std::uint32_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::uint32_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  return CivilDate{static_cast<std::int32_t>(y + (m <= 2)), static_cast<std::uint8_t>(m),
                   static_cast<std::uint8_t>(d)};
}

std::int64_t days_from_civil(const CivilDate& date) {
  const std::int64_t y = static_cast<std::int64_t>(date.year) - (date.month <= 2);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint32_t>(y - era * 400);
  const std::uint32_t m = date.month;
  const std::uint32_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + date.day - 1;
  const std::uint32_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<CivilDateTime> civil_from_unix(std::uint64_t unix_seconds) {
  // Past this bound the year could outgrow its 32-bit field.
  if (unix_seconds > kMaxCivilUnixSeconds)
    return Error(ErrorKind::Unexpected, "timestamp out of the representable date range");
  CivilDateTime out;
  out.date = civil_from_days(static_cast<std::int64_t>(unix_seconds / 86400));
  const auto rem = static_cast<std::uint32_t>(unix_seconds % 86400);
  out.hour = static_cast<std::uint8_t>(rem / 3600);
  out.minute = static_cast<std::uint8_t>(rem % 3600 / 60);
  out.second = static_cast<std::uint8_t>(rem % 60);
  return out;
}

}  // namespace quorvel
