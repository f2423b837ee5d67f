// The error record, civil dates, and the system adapters behind the ports.
#include <gtest/gtest.h>

#include <set>

#include "app/ports/adapters.hpp"
#include "domain/civil_time.hpp"
#include "domain/error.hpp"
#include "edges/system/os_entropy.hpp"
#include "edges/system/runtime_clock.hpp"
#include "edges/system/system_adapters.hpp"

namespace quorvel {
namespace {

// Checks the error record's codes and text forms, the conversion between Unix seconds and civil
// dates, and the clock and system adapters. FixedClock sets the instant so that today_utc and
// utc_now, which it does not override, can be tested on chosen times. kMaxCivilUnixSeconds links
// two of the tests: one shows it is the last second that converts, the other goes one past it to
// force the fall-back. The tests share no state and can run in any order.
TEST(ErrorRecord, CodesDisplayAndDebugForm) {
  const std::pair<ErrorKind, const char*> codes[] = {
      {ErrorKind::Unexpected, "ERR_UNEXPECTED"},     {ErrorKind::InvalidArg, "ERR_INVALID_ARG"},
      {ErrorKind::Retryable, "ERR_RETRYABLE"},       {ErrorKind::Credentials, "ERR_CREDENTIALS"},
      {ErrorKind::Protocol, "ERR_PROTOCOL"},         {ErrorKind::BuildWedged, "ERR_BUILD_WEDGED"},
      {ErrorKind::LaunchDied, "ERR_LAUNCH_DIED"},    {ErrorKind::WindowClosed, "ERR_WINDOW_CLOSED"},
      {ErrorKind::Platform, "ERR_PLATFORM"},         {ErrorKind::Timeout, "ERR_TIMEOUT"},
      {ErrorKind::Interrupted, "ERR_INTERRUPTED"},   {ErrorKind::Precondition, "ERR_PRECONDITION"},
      {ErrorKind::ExecFailed, "ERR_EXEC_FAILED"},
  };
  for (auto [kind, code] : codes) EXPECT_EQ(error_code_text(kind), code);
  // A value without an enumerator gets the general code, so callers receive usable text for any
  // number cast to the enum.
  EXPECT_EQ(error_code_text(static_cast<ErrorKind>(200)), "ERR_UNEXPECTED");

  Error plain = Error::invalid_arg("bad \"value\"");
  EXPECT_EQ(plain.to_string(), "bad \"value\"");
  EXPECT_FALSE(plain.wire_kind().has_value());
  // Unlike to_string, the debug form quotes the message and escapes the quotes inside it.
  EXPECT_EQ(plain.debug_string(),
            "Error { kind: InvalidArg, wire_kind: None, message: \"bad \\\"value\\\"\", source: None }");

  Error wrapped(ErrorKind::Protocol, "outer");
  // The with_ calls change wrapped itself and can be chained; the checks below read the same
  // object.
  wrapped.with_wire_kind(WireKind::NotFound).with_source(Error(ErrorKind::Unexpected, "inner")).with_http_status(404);
  EXPECT_EQ(wrapped.to_string(), "outer");  // the cause is not appended
  EXPECT_EQ(wrapped.http_status(), 404);
  EXPECT_EQ(wrapped.debug_string(),
            "Error { kind: Protocol, wire_kind: Some(NotFound), message: \"outer\", source: Some(Error { kind: "
            "Unexpected, wire_kind: None, message: \"inner\", source: None }) }");
}

TEST(CivilTime, DatesRoundTripAndTheRangeEnds) {
  // 951782400 / 86400 is day 11016. Day 10957 is 2000-01-01, and 59 days on is 29 February, a leap
  // day that exists because 2000 is divisible by 400.
  struct Case {
    std::uint64_t unix;
    const char* date;
  } cases[] = {{0, "1970-01-01"}, {951782400, "2000-02-29"}, {1786060800, "2026-08-07"},
               {kMaxCivilUnixSeconds, "21968-12-31"}};
  for (const auto& c : cases) {
    auto dt = civil_from_unix(c.unix);
    ASSERT_TRUE(dt.ok()) << c.unix;
    EXPECT_EQ(dt->date.iso(), c.date);
    // Integer division drops the time of day, which matters for the last row: it lies 86399
    // seconds into its day and must still give that day's number.
    EXPECT_EQ(days_from_civil(dt->date), static_cast<std::int64_t>(c.unix / 86400));
  }
  auto last = civil_from_unix(kMaxCivilUnixSeconds);
  // 23 * 3600 + 59 * 60 + 59 = 86399, so the range ends on the last second of a day and the next
  // second starts a date that is refused.
  EXPECT_EQ(last->hour * 3600 + last->minute * 60 + last->second, 86399);
  EXPECT_FALSE(civil_from_unix(kMaxCivilUnixSeconds + 1).ok());
}

class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::uint64_t secs) : secs_(secs) {}
  std::string debug() const override { return "FixedClock"; }
  Duration elapsed() const override { return {}; }
  rt::Task<void> sleep(Duration) override { co_return; }
  // The only place the chosen seconds leave the class, so the dates in the test below are derived
  // from this.
  UnixTime unix_now() const override { return {secs_, 0}; }

 private:
  std::uint64_t secs_;
};

TEST(ClockPort, TodayFallsBackToTheEpochWhenTheDateIsOutOfRange) {
  EXPECT_EQ(FixedClock(1786060800).today_utc().iso(), "2026-08-07");
  EXPECT_EQ(FixedClock(kMaxCivilUnixSeconds + 1).today_utc().iso(), "1970-01-01");
  // today_utc returns a plain date and has no way to report an error, hence its fall-back; utc_now
  // returns a result and refuses the same instant.
  EXPECT_FALSE(FixedClock(kMaxCivilUnixSeconds + 1).utc_now().ok());
}

TEST(SystemAdapters, SessionBaseAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"host", "https://host"},
      {"https://host///", "https://host"},
      {"http://host", "http://host"},
      {"HTTPS://host", "https://HTTPS://host"},
      {"host:8443/", "https://host:8443"},
  };
  edges::SystemAdapters adapters;
  for (auto [endpoint, base] : cases) {
    EXPECT_EQ(session_base_url(endpoint), base) << endpoint;
    // The backend must arrive at the same base address as the free function for the same endpoint.
    auto backend = adapters.http_backend(endpoint, Duration::from_secs(5));
    ASSERT_TRUE(backend.ok());
    EXPECT_EQ((*backend)->base_url(), base);
    EXPECT_EQ((*backend)->request_timeout(), Duration::from_secs(5));
  }
  EXPECT_EQ(adapters.debug(), "SystemAdapters");
}

TEST(SystemAdapters, EntropyFillsAnyLength) {
  edges::OsEntropy entropy;
  EXPECT_EQ(entropy.debug(), "OsEntropy");
  // getentropy gives at most 256 bytes per call, so lengths on both sides of 256, and 600, which
  // would take three such calls, exercise a fill done in pieces. A length of 0 must succeed too.
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 600u}) {
    std::vector<std::uint8_t> buf(n, 0);
    ASSERT_TRUE(entropy.fill(buf).ok()) << n;
    // Shorter buffers could fail this by chance. For 32 random bytes, 8 or fewer distinct values
    // is practically impossible, while a buffer left unfilled has just one.
    if (n >= 32) {
      EXPECT_GT(std::set<std::uint8_t>(buf.begin(), buf.end()).size(), 8u) << n;
    }
  }
  auto a = entropy.seed32(), b = entropy.seed32();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(SystemAdapters, WallClockIsAfterTheEpochAndMonotonicElapsedGrows) {
  edges::RuntimeClock clock;
  EXPECT_GT(clock.unix_now().secs, 1'700'000'000u);
  auto first = clock.elapsed();
  auto second = clock.elapsed();
  // Not strictly less: two readings close together may be equal on a coarse clock.
  EXPECT_LE(first, second);
  // rfind with position 0 is a prefix test; the base that follows differs from run to run.
  EXPECT_EQ(clock.debug().rfind("RuntimeClock { base: ", 0), 0u);
}

}  // namespace
}  // namespace quorvel
