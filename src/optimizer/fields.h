// Every token count the rules read goes through these accessors, so that a
// change of the analytics records' layout is mended here alone.
#pragma once

#include <cstdint>

#include "analyzer/analytics.h"

namespace pellomar::optimizer::internal {

// Fresh input of the whole analysis (cache reads excluded).
inline std::int64_t totalInputOf(const analyzer::Analytics& a) { return a.TotalTokens.Usage.InputTokens; }
inline std::int64_t totalOutputOf(const analyzer::Analytics& a) { return a.TotalTokens.Usage.OutputTokens; }
inline std::int64_t totalCacheReadOf(const analyzer::Analytics& a) { return a.TotalTokens.Usage.CacheReadInputTokens; }
inline std::int64_t totalCacheWriteOf(const analyzer::Analytics& a) {
  return a.TotalTokens.Usage.CacheCreationInputTokens;
}
inline std::int64_t inputOf(const analyzer::ModelUsage& m) { return m.Usage.InputTokens; }
inline std::int64_t outputOf(const analyzer::ModelUsage& m) { return m.Usage.OutputTokens; }

}  // namespace pellomar::optimizer::internal
