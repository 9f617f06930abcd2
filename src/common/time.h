// Instants that keep the UTC offset they were read with, signed durations,
// RFC 3339 text, calendar fields and an injectable clock.
// g++ 12 has no chrono time zones: local time goes through localtime_r.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pellomar {

// Signed nanoseconds.
class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(std::int64_t nanos) : ns_(nanos) {}
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr std::int64_t Nanoseconds() const { return ns_; }
  constexpr double Seconds() const { return static_cast<double>(ns_) / 1e9; }
  constexpr double Minutes() const { return static_cast<double>(ns_) / 6e10; }
  constexpr double Hours() const { return static_cast<double>(ns_) / 3.6e12; }
  constexpr std::chrono::nanoseconds Chrono() const { return std::chrono::nanoseconds(ns_); }

  // Text such as "1h2m3.5s", "250ms", "0s" (the form Go's tools print).
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration& operator+=(Duration o) {
    ns_ += o.ns_;
    return *this;
  }

 private:
  std::int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60LL * 1000000000};
inline constexpr Duration kHour{3600LL * 1000000000};

// Calendar fields of an instant in its own offset.
struct CivilTime {
  int year = 1, month = 1, day = 1;  // month 1..12
  int hour = 0, minute = 0, second = 0;
  int nanosecond = 0;
  int weekday = 1;  // 0 = Sunday .. 6 = Saturday
  int yearday = 1;  // 1..366
};

// A point in time with the UTC offset it carries. The default value is the
// unset instant, 0001-01-01T00:00:00Z; IsZero() tells it apart.
// Ordering and equality compare the point in time only, never the offset.
class Instant {
 public:
  constexpr Instant() = default;

  static Instant FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds);
  // Epoch milliseconds and file times are shown in local time.
  static Instant FromUnixMilliLocal(std::int64_t millis);
  static Instant FromUnixLocal(std::int64_t seconds, std::int32_t nanos = 0);
  static Instant FromSystemLocal(std::chrono::system_clock::time_point tp);
  // A civil date-time in the given offset; fields are normalised (day 32 rolls over).
  static Instant FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos,
                           std::int32_t offset_seconds);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;  // saturates outside ±292 years of 1970
  std::int32_t Nanos() const { return nsec_; }
  std::int32_t Offset() const { return off_; }

  // The same instant under another offset.
  Instant In(std::int32_t offset_seconds) const;
  Instant UTC() const { return In(0); }
  // The same instant under the machine's local offset for that instant.
  Instant Local() const;

  CivilTime Civil() const;
  // "2006-01-02" in the instant's own offset.
  std::string DateString() const;
  // ISO 8601 week-numbering year and week (1..53).
  std::pair<int, int> ISOWeek() const;

  Instant Add(Duration d) const;
  Duration Sub(Instant other) const;  // saturating
  // Calendar arithmetic in the instant's own offset, day fields normalised.
  Instant AddDate(int years, int months, int days) const;

  friend bool operator==(const Instant& a, const Instant& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.sec_ <=> b.sec_; std::is_neq(c)) return c;
    return a.nsec_ <=> b.nsec_;
  }

  static constexpr std::int64_t kZeroUnix = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nsec_ = 0;         // 0..999999999
  std::int32_t off_ = 0;          // seconds east of UTC
};

// RFC 3339 date-time: "2006-01-02T15:04:05Z", fraction of up to nine digits,
// "Z" or "±hh:mm". Returns nullopt for anything else.
std::optional<Instant> ParseRFC3339(std::string_view text);
// Fraction with trailing zeros dropped (none when whole), "Z" for offset 0.
std::string FormatRFC3339(const Instant& t);
// The same text appended to out (no temporary string).
void AppendRFC3339(std::string& out, const Instant& t);

// The local UTC offset in seconds at a Unix time (localtime_r's tm_gmtoff).
std::int32_t LocalOffsetAt(std::int64_t unix_seconds);

// Midnight local time of the instant's local day.
Instant StartOfLocalDay(const Instant& t);

// The same local wall time `days` calendar days later (earlier when
// negative), with the offset worked out again in the local zone: across a
// daylight-saving change a day is 23 or 25 hours. A wall time that the change
// skips lands just after the gap; one that occurs twice takes the earlier.
Instant AddLocalDays(const Instant& t, int days);

// Source of the current time; tests pass a fake.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant Now() const = 0;
};

// The real time in the local offset.
class SystemClock final : public Clock {
 public:
  Instant Now() const override;
};

}  // namespace pellomar
