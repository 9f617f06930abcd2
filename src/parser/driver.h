// The one read loop every reader runs on. A reader says how to find its items
// (files or folders) and how to read one; the driver fans the items out over
// the processors, largest first, merges the results in discovery order,
// applies one cancellation rule, writes the per-item failure log and keeps
// an exception in one item from ending the process.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/log.h"
#include "common/parallel.h"

namespace pellomar::parser {

struct ReadItem {
  std::string path;
  // Orders the fan-out (largest first); -1 lets the driver stat the path.
  std::int64_t size = -1;
};

struct ReadPass {
  std::string failure_message;    // the warning written for an item that fails
  std::string item_key = "file";  // the attribute naming the item; empty: none
  unsigned max_workers = 0;       // 0: one per available processor
  // A reader whose items are its whole data (one database) fails with the
  // first failing item's error instead of logging it and going on.
  bool item_failure_fails_read = false;
  log::Level failure_level = log::Level::kWarn;
};

namespace internal {

void LogFailure(const ReadPass& pass, const ReadItem& item, const Error& err);
std::vector<std::size_t> LargestFirst(const std::vector<ReadItem>& items);

template <typename Out, typename Worker>
Result<Out> Guarded(Worker& worker, const Context& ctx, const ReadItem& item, std::size_t index) {
  try {
    return worker(ctx, item, index);
  } catch (...) {
    return Fail(CurrentFailure());
  }
}

}  // namespace internal

// Reads every item and gives the results of those that were read, in item
// order; an item that fails is left out and logged once with pass's message
// (or, with item_failure_fails_read, fails the read). An item that fails for
// lack of descriptors or memory (kExhausted) always fails the read: the item
// is not at fault, and a result without it would pass for a whole one.
// make_worker() is called once on each worker thread and returns a callable
//   Result<Out>(const Context&, const ReadItem&, std::size_t index)
// that keeps that worker's reusable state (parser, buffers). A cancelled
// context gives its error and no partial list.
template <typename Out, typename MakeWorker>
Result<std::vector<Out>> ReadItems(const Context& ctx, const std::vector<ReadItem>& items, const ReadPass& pass,
                                   MakeWorker make_worker) {
  std::vector<std::optional<Result<Out>>> slots(items.size());
  const std::vector<std::size_t> order = internal::LargestFirst(items);
  using Worker = decltype(make_worker());
  const unsigned cpus = pass.max_workers != 0 ? pass.max_workers : AvailableProcessors();
  Status ran = ParallelForEach(
      order.size(), {.max_workers = std::max(1u, cpus)},
      [&]() -> Result<Worker> {
        try {
          return make_worker();
        } catch (...) {
          return Fail(CurrentFailure());
        }
      },
      [&](Result<Worker>& worker, std::size_t k) {
        if (ctx.Done()) return;
        const std::size_t i = order[k];
        // No worker state: every item this thread takes fails alike.
        if (!worker) {
          slots[i].emplace(Fail(worker.error()));
          return;
        }
        slots[i].emplace(internal::Guarded<Out>(*worker, ctx, items[i], i));
      });
  if (ctx.Done()) return Fail(*ctx.Err());
  // Only a slot that could not be filled fails here: the read is not whole.
  if (!ran) return Fail(ran.error());

  for (const auto& slot : slots) {
    if (slot && !*slot && Is(slot->error(), ErrorKind::kExhausted)) return Fail(slot->error());
  }
  std::vector<Out> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!slots[i]) continue;
    if (!*slots[i]) {
      if (pass.item_failure_fails_read) return Fail(slots[i]->error());
      internal::LogFailure(pass, items[i], slots[i]->error());
      continue;
    }
    out.push_back(std::move(**slots[i]));
  }
  return out;
}

}  // namespace pellomar::parser
