// A task's phases timed in turn, for the debug log: where a slow refresh
// spends its time. Steady-clock time, never used to decide anything.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/time.h"

namespace pellomar {

struct Phase {
  std::string name;
  Duration took;
};
using Phases = std::vector<Phase>;

class PhaseTimer {
 public:
  PhaseTimer() : mark_(std::chrono::steady_clock::now()) {}

  // Ends the phase under way as `name` and starts the next. The phases timed
  // within it (`inner`) follow it, each named "<name>.<its name>".
  void Mark(const std::string& name, const Phases& inner = {}) {
    const auto now = std::chrono::steady_clock::now();
    phases_.push_back({name, Duration(now - mark_)});
    for (const Phase& p : inner) phases_.push_back({name + "." + p.name, p.took});
    mark_ = now;
  }
  const Phases& Done() const { return phases_; }
  Phases Take() { return std::exchange(phases_, {}); }

 private:
  std::chrono::steady_clock::time_point mark_;
  Phases phases_;
};

// The phases as log attributes, in order, each its name and time.
inline std::vector<log::Attr> PhaseAttrs(const Phases& phases) {
  std::vector<log::Attr> attrs;
  attrs.reserve(phases.size());
  for (const Phase& p : phases) attrs.push_back({p.name, p.took});
  return attrs;
}

}  // namespace pellomar
