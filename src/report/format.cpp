/*
 * Turns raw values into what a report page shows: a fixed palette, shortened counts, strings cut
 * to a byte limit, English dates and the public host name.
 */
#include <cstdio>

#include "common/strings.h"
#include "common/url.h"
#include "pellomar/build_info.h"
#include "report/report.h"

namespace pellomar::report {

Palette siteColors() {
  return Palette{
      .bg = {10, 8, 6},
      .card = {20, 18, 16},
      .cardAlt = {32, 28, 24},
      .border = {42, 36, 32},
      .accent = {255, 77, 0},
      .accentLight = {255, 107, 43},
      .yellow = {255, 193, 7},
      .green = {34, 197, 94},
      .amber = {245, 158, 11},
      .red = {255, 51, 51},
      .text = {226, 232, 240},
      .textMuted = {148, 163, 184},
      .textDim = {100, 116, 139},
      .white = {255, 255, 255},
  };
}

// The unit is chosen before rounding, so 999999 gives "1000.0K", not "1.0M". Negative counts pass
// no threshold and print in full.
std::string formatTokens(std::int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= 1000000000) return sprintf("%.1fB", d / 1e9);
  if (n >= 1000000) return sprintf("%.1fM", d / 1e6);
  if (n >= 1000) return sprintf("%.1fK", d / 1e3);
  return sprintf("%d", n);
}

std::string truncate(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  // A cut inside a character would leave half of it: cut at the boundary
  // before, so that the result stays within n bytes.
  if (n < 3) return std::string(CutAtBoundary(s, n));
  // Three bytes are kept back for the dots: 31 letters with n = 30 give 27 letters and "...". The
  // return above also keeps the unsigned n - 3 from wrapping.
  std::string out(CutAtBoundary(s, n - 3));
  out += "...";
  return out;
}

std::string LongDate(const Instant& t) {
  // Ours, not the locale's.
  static constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                              "July",    "August",   "September", "October", "November", "December"};
  // Read in the instant's own offset: 23:30 UTC on March 4 is March 5 at +02:00.
  const CivilTime c = t.Civil();
  return sprintf("%s %d, %d", kMonths[c.month - 1], c.day, c.year);
}

// Falls back to a fixed name unless the URL splits and has both scheme and host, so the result is
// never empty.
std::string PublicHost() {
  if (auto u = SplitURL(build::kPublicBaseURL); u && !u->Scheme.empty() && !u->Host.empty()) return u->Host;
  return "pellomar.example";
}

}  // namespace pellomar::report
