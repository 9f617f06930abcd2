/*
 * Runs two callbacks in rounds and collects each side's figures in its own accumulator, taking
 * medians only once the last round is in. A round's share is formed from that round's two rates
 * before any median, so the median share need not equal the ratio of the two median rates. A
 * failed run discards all rounds gathered so far.
 */
#include "bench/rounds.h"

#include <algorithm>
#include <vector>

namespace pellomar::bench {

namespace {

struct Series {
  std::vector<double> rps, p99, cpu;
  std::int64_t errors = 0;

  void Add(const Figures& f) {
    rps.push_back(f.rps);
    p99.push_back(f.p99_ms);
    cpu.push_back(f.cpu_us);
    errors += f.errors;
  }
  Figures Median() {
    return {
        .rps = percentile(rps, 0.5), .p99_ms = percentile(p99, 0.5), .errors = errors, .cpu_us = percentile(cpu, 0.5)};
  }
};

}  // namespace

Result<Paired> Alternate(int rounds, const std::function<Result<Figures>()>& reference,
                         const std::function<Result<Figures>()>& subject) {
  Series ref, sub;
  std::vector<double> shares;
  // At least one round runs even for zero or less, so shares is never empty when its smallest and
  // largest elements are dereferenced below.
  for (int i = 0; i < std::max(rounds, 1); ++i) {
    Result<Figures> r = Figures{};
    Result<Figures> s = Figures{};
    // Swapped each round, so that neither side always runs on the other's heels.
    if (i % 2 == 0) {
      r = reference();
      if (r) s = subject();
    } else {
      s = subject();
      if (s) r = reference();
    }
    if (!r) return Fail(r.error());
    if (!s) return Fail(s.error());
    ref.Add(*r);
    sub.Add(*s);
    shares.push_back(r->rps > 0 ? s->rps / r->rps : 0);
  }
  Paired p{.reference = ref.Median(), .subject = sub.Median()};
  p.share_min = *std::min_element(shares.begin(), shares.end());
  p.share_max = *std::max_element(shares.begin(), shares.end());
  p.share = percentile(shares, 0.5);
  return p;
}

}  // namespace pellomar::bench
