// A server's rate set beside a reference's (Boost.Beast alone) on a shared
// machine: the two alternate in short rounds, so that a change of load moves
// both alike, and the share is each round's ratio, given as the median with
// its range.
#pragma once

#include <functional>

#include "bench/load.h"
#include "common/error.h"

namespace pellomar::bench {

struct Paired {
  Figures reference;  // the rounds' medians (rate, p99, CPU); errors summed
  Figures subject;
  // subject.rps / reference.rps of each round: median, lowest, highest.
  double share = 0, share_min = 0, share_max = 0;
};

// `rounds` rounds of one reference run and one subject run, the order
// swapped each round. The first failure ends it.
Result<Paired> Alternate(int rounds, const std::function<Result<Figures>()>& reference,
                         const std::function<Result<Figures>()>& subject);

}  // namespace pellomar::bench
