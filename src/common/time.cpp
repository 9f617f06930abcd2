#include "common/time.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <limits>

namespace pellomar {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

constexpr std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Computed from the remainder, so it cannot overflow near the int64 limits.
constexpr std::int64_t floorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm;
// exact for negative years too).
constexpr std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  std::int64_t year;
  int month, day;
};

constexpr Ymd civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == Instant::kZeroUnix);

bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (month == 2 && isLeap(year)) ? 29 : kDays[month - 1];
}

// Unix seconds of a wall-clock reading in the given offset; every field may
// be out of range and is carried into the next larger one.
std::int64_t wallToUnix(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour, std::int64_t minute,
                        std::int64_t second, std::int64_t offset) {
  year += floorDiv(month - 1, 12);
  month = floorMod(month - 1, 12) + 1;
  const std::int64_t days = daysFromCivil(year, static_cast<int>(month), 1) + day - 1;
  return days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
}

char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

// Year as Go prints it: at least four digits, a minus sign before negatives.
char* putYear(char* p, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    p = put2(p, static_cast<int>(year / 100));
    return put2(p, static_cast<int>(year % 100));
  }
  std::uint64_t u = year < 0 ? 0 - static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year);
  if (year < 0) *p++ = '-';
  char tmp[24];
  int n = 0;
  while (u > 0 || n < 4) {
    tmp[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  }
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Digits of a fixed-width unsigned field, or -1 when any is not a digit.
inline int digits(const char* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

}  // namespace

// ---- Duration ----

std::string Duration::String() const {
  // Built from the right, as Go's time package does.
  char buf[32];
  int w = sizeof(buf);
  std::uint64_t u = static_cast<std::uint64_t>(ns_);
  const bool neg = ns_ < 0;
  if (neg) u = 0 - u;

  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const int digit = static_cast<int>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto integer = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  if (u < static_cast<std::uint64_t>(kSecond.Nanoseconds())) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    frac(prec);
    integer(u);
  } else {
    buf[--w] = 's';
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      integer(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        integer(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// ---- Instant ----

Instant Instant::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Instant t;
  t.sec_ = saturatingAdd(seconds, floorDiv(nanos, kNanosPerSecond));
  t.nsec_ = static_cast<std::int32_t>(floorMod(nanos, kNanosPerSecond));
  t.off_ = offset_seconds;
  return t;
}

Instant Instant::FromUnixMilliLocal(std::int64_t millis) {
  const std::int64_t sec = floorDiv(millis, 1000);
  const auto nanos = static_cast<std::int32_t>(floorMod(millis, 1000) * 1000000);
  return FromUnix(sec, nanos, LocalOffsetAt(sec));
}

Instant Instant::FromUnixLocal(std::int64_t seconds, std::int32_t nanos) {
  Instant t = FromUnix(seconds, nanos, 0);
  t.off_ = LocalOffsetAt(t.sec_);
  return t;
}

Instant Instant::FromSystemLocal(std::chrono::system_clock::time_point tp) {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixLocal(floorDiv(ns, kNanosPerSecond), static_cast<std::int32_t>(floorMod(ns, kNanosPerSecond)));
}

Instant Instant::FromCivil(int year, int month, int day, int hour, int minute, int second, int nanos,
                           std::int32_t offset_seconds) {
  const std::int64_t sec = wallToUnix(year, month, day, hour, minute, second, offset_seconds);
  return FromUnix(sec, nanos, offset_seconds);
}

std::int64_t Instant::UnixMilli() const {
  std::int64_t r;
  if (__builtin_mul_overflow(sec_, std::int64_t{1000}, &r)) return sec_ < 0 ? kMinInt64 : kMaxInt64;
  return saturatingAdd(r, nsec_ / 1000000);
}

std::int64_t Instant::UnixNano() const {
  std::int64_t r;
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &r)) return sec_ < 0 ? kMinInt64 : kMaxInt64;
  return saturatingAdd(r, nsec_);
}

Instant Instant::In(std::int32_t offset_seconds) const {
  Instant t = *this;
  t.off_ = offset_seconds;
  return t;
}

Instant Instant::Local() const { return In(LocalOffsetAt(sec_)); }

CivilTime Instant::Civil() const {
  const std::int64_t local = saturatingAdd(sec_, off_);
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const auto sod = static_cast<int>(floorMod(local, kSecondsPerDay));
  const Ymd ymd = civilFromDays(days);
  CivilTime c;
  c.year = static_cast<int>(ymd.year);
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = sod / 3600;
  c.minute = sod / 60 % 60;
  c.second = sod % 60;
  c.nanosecond = nsec_;
  c.weekday = static_cast<int>(floorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.yearday = static_cast<int>(days - daysFromCivil(ymd.year, 1, 1) + 1);
  return c;
}

std::string Instant::DateString() const {
  const std::int64_t days = floorDiv(saturatingAdd(sec_, off_), kSecondsPerDay);
  const Ymd ymd = civilFromDays(days);
  char buf[40];
  char* p = putYear(buf, ymd.year);
  *p++ = '-';
  p = put2(p, ymd.month);
  *p++ = '-';
  p = put2(p, ymd.day);
  return std::string(buf, p);
}

std::pair<int, int> Instant::ISOWeek() const {
  // The week belongs to the year that holds its Thursday.
  const std::int64_t days = floorDiv(saturatingAdd(sec_, off_), kSecondsPerDay);
  const std::int64_t monday_based = floorMod(days + 3, 7);  // 0 = Monday
  const std::int64_t thursday = days - monday_based + 3;
  const Ymd ymd = civilFromDays(thursday);
  const std::int64_t yearday = thursday - daysFromCivil(ymd.year, 1, 1);
  return {static_cast<int>(ymd.year), static_cast<int>(yearday / 7 + 1)};
}

Instant Instant::Add(Duration d) const {
  const std::int64_t ns = d.Nanoseconds();
  std::int64_t sec = saturatingAdd(sec_, ns / kNanosPerSecond);
  std::int64_t nsec = nsec_ + ns % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    sec = saturatingAdd(sec, 1);
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    sec = saturatingAdd(sec, -1);
    nsec += kNanosPerSecond;
  }
  Instant t = *this;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Duration Instant::Sub(Instant other) const {
  std::int64_t secs = 0, ns = 0;
  const bool up = sec_ > other.sec_ || (sec_ == other.sec_ && nsec_ >= other.nsec_);
  const Duration saturated(up ? kMaxInt64 : kMinInt64);
  if (__builtin_sub_overflow(sec_, other.sec_, &secs) || __builtin_mul_overflow(secs, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, static_cast<std::int64_t>(nsec_) - other.nsec_, &ns)) {
    return saturated;
  }
  return Duration(ns);
}

Instant Instant::AddDate(int years, int months, int days) const {
  const CivilTime c = Civil();
  const std::int64_t sec =
      wallToUnix(static_cast<std::int64_t>(c.year) + years, static_cast<std::int64_t>(c.month) + months,
                 static_cast<std::int64_t>(c.day) + days, c.hour, c.minute, c.second, off_);
  return FromUnix(sec, nsec_, off_);
}

// ---- RFC 3339 ----

namespace {

// True when every byte of `w` under `digit_bytes` (0xFF for each) is '0'..'9':
// their high nibble is 3, and adding 6 leaves it 3 (no byte carries into the next).
bool allDigits(std::uint64_t w, std::uint64_t digit_bytes) {
  const std::uint64_t high = 0xF0F0F0F0F0F0F0F0 & digit_bytes;
  const std::uint64_t three = 0x3030303030303030 & digit_bytes;
  return (w & high) == three && ((w + 0x0606060606060606) & high) == three;
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Bytes in text order, the first the lowest, as load8 reads them.
constexpr std::uint64_t bytes8(const char (&b)[9]) {
  std::uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(b[i]);
  return w;
}

// "2025-01-02T03:04:05.678Z", the form the tools write for nearly every
// record, checked a word at a time. Any other text gives false and is read
// by the general path; the fields are not range-checked here.
bool commonForm(const char* s, int f[7]) {
  // Where a digit is expected (0xFF), and the separators elsewhere.
  constexpr std::uint64_t kDigits0 = bytes8("\xFF\xFF\xFF\xFF\0\xFF\xFF\0");
  constexpr std::uint64_t kDigits1 = bytes8("\xFF\xFF\0\xFF\xFF\0\xFF\xFF");
  constexpr std::uint64_t kDigits2 = bytes8("\0\xFF\xFF\0\xFF\xFF\xFF\0");
  const std::uint64_t w0 = load8(s), w1 = load8(s + 8), w2 = load8(s + 16);
  if ((w0 & ~kDigits0) != (bytes8("0000-00-") & ~kDigits0) || (w1 & ~kDigits1) != (bytes8("00T00:00") & ~kDigits1) ||
      (w2 & ~kDigits2) != (bytes8(":00.000Z") & ~kDigits2)) {
    return false;
  }
  if (!allDigits(w0, kDigits0) || !allDigits(w1, kDigits1) || !allDigits(w2, kDigits2)) return false;
  f[0] = digits(s, 4);
  f[1] = digits(s + 5, 2);
  f[2] = digits(s + 8, 2);
  f[3] = digits(s + 11, 2);
  f[4] = digits(s + 14, 2);
  f[5] = digits(s + 17, 2);
  f[6] = digits(s + 20, 3) * 1000000;
  return true;
}

bool validCivil(int year, int month, int day, int hour, int minute, int second) {
  return year >= 0 && month >= 1 && month <= 12 && day >= 1 && day <= daysIn(month, year) && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

Instant fromValidCivil(int year, int month, int day, int hour, int minute, int second, int nanos, std::int32_t offset) {
  const std::int64_t days = daysFromCivil(year, month, day);
  const std::int64_t sec =
      days * kSecondsPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offset;
  return Instant::FromUnix(sec, nanos, offset);
}

}  // namespace

std::optional<Instant> ParseRFC3339(std::string_view text) {
  // Fixed layout, so every field sits at a known position.
  constexpr std::size_t kBase = 19;  // "2006-01-02T15:04:05"
  if (text.size() < kBase + 1) return std::nullopt;
  const char* s = text.data();
  if (int f[7]; text.size() == 24 && commonForm(s, f)) {
    if (!validCivil(f[0], f[1], f[2], f[3], f[4], f[5])) return std::nullopt;
    return fromValidCivil(f[0], f[1], f[2], f[3], f[4], f[5], f[6], 0);
  }
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  const int year = digits(s, 4);
  const int month = digits(s + 5, 2);
  const int day = digits(s + 8, 2);
  const int hour = digits(s + 11, 2);
  const int minute = digits(s + 14, 2);
  const int second = digits(s + 17, 2);
  if (!validCivil(year, month, day, hour, minute, second)) return std::nullopt;

  std::size_t i = kBase;
  const std::size_t n = text.size();
  int nanos = 0;
  if (s[i] == '.') {
    ++i;
    const std::size_t start = i;
    int scale = 100000000;
    while (i < n && static_cast<unsigned char>(s[i] - '0') <= 9) {
      // Digits past the ninth are read and dropped.
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }

  std::int32_t offset = 0;
  const std::size_t rest = n - i;
  if (rest == 1 && (s[i] == 'Z' || s[i] == 'z')) {
    offset = 0;
  } else if (rest == 6 && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    const int oh = digits(s + i + 1, 2);
    const int om = digits(s + i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60;
    if (s[i] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  return fromValidCivil(year, month, day, hour, minute, second, nanos, offset);
}

void AppendRFC3339(std::string& out, const Instant& t) {
  const std::int64_t local = saturatingAdd(t.Unix(), t.Offset());
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const auto sod = static_cast<int>(floorMod(local, kSecondsPerDay));
  const Ymd ymd = civilFromDays(days);

  char buf[64];
  char* p = putYear(buf, ymd.year);
  *p++ = '-';
  p = put2(p, ymd.month);
  *p++ = '-';
  p = put2(p, ymd.day);
  *p++ = 'T';
  p = put2(p, sod / 3600);
  *p++ = ':';
  p = put2(p, sod / 60 % 60);
  *p++ = ':';
  p = put2(p, sod % 60);

  if (std::int32_t ns = t.Nanos(); ns != 0) {
    char frac[9];
    for (int k = 8; k >= 0; --k) {
      frac[k] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int k = 0; k < len; ++k) *p++ = frac[k];
  }

  std::int32_t off = t.Offset();
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = off < 0 ? '-' : '+';
    // Offsets are whole minutes in RFC 3339; seconds are dropped as Go does.
    const std::int64_t minutes = (off < 0 ? -static_cast<std::int64_t>(off) : off) / 60;
    p = put2(p, static_cast<int>(minutes / 60 % 100));
    *p++ = ':';
    p = put2(p, static_cast<int>(minutes % 60));
  }
  out.append(buf, p);
}

std::string FormatRFC3339(const Instant& t) {
  std::string out;
  out.reserve(40);
  AppendRFC3339(out, t);
  return out;
}

// ---- Local time ----

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  const auto tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

namespace {

// The instant at which the local clock reads `wall` (seconds since the epoch
// read as if UTC). `hint` is an offset in force nearby.
Instant fromLocalWall(std::int64_t wall, std::int32_t hint, std::int32_t nanos) {
  // The wall time may carry another offset than the hint (a DST change in
  // between), or occur twice (clocks set back). Try the offsets in force
  // around it and keep the earliest reading consistent with its own offset.
  const std::int64_t guess = saturatingAdd(wall, -static_cast<std::int64_t>(hint));
  const std::int32_t candidates[] = {hint, LocalOffsetAt(saturatingAdd(guess, -43200)), LocalOffsetAt(guess),
                                     LocalOffsetAt(saturatingAdd(guess, 43200))};
  std::optional<std::int64_t> best;
  std::int64_t latest = kMinInt64;
  for (std::int32_t o : candidates) {
    const std::int64_t u = saturatingAdd(wall, -static_cast<std::int64_t>(o));
    latest = std::max(latest, u);
    if (LocalOffsetAt(u) == o && (!best || u < *best)) best = u;
  }
  // No consistent reading: the wall time falls in a gap that skips it. Take
  // the reading under the offset before the change, which lands just after.
  const std::int64_t u = best.value_or(latest);
  return Instant::FromUnix(u, nanos, LocalOffsetAt(u));
}

}  // namespace

Instant StartOfLocalDay(const Instant& t) {
  const Instant local = t.Local();
  const std::int64_t days = floorDiv(saturatingAdd(local.Unix(), local.Offset()), kSecondsPerDay);
  std::int64_t wall = 0;  // local midnight read as if it were UTC
  if (__builtin_mul_overflow(days, kSecondsPerDay, &wall)) return local;
  return fromLocalWall(wall, local.Offset(), 0);
}

Instant AddLocalDays(const Instant& t, int days) {
  const Instant local = t.Local();
  std::int64_t shift = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(days), kSecondsPerDay, &shift)) return local;
  // Calendar days are 86,400 seconds of wall time, whatever the zone does.
  const std::int64_t wall = saturatingAdd(saturatingAdd(local.Unix(), local.Offset()), shift);
  return fromLocalWall(wall, local.Offset(), local.Nanos());
}

Instant SystemClock::Now() const { return Instant::FromSystemLocal(std::chrono::system_clock::now()); }

}  // namespace pellomar
