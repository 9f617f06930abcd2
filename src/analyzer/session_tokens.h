// The four token totals of a session as return-on-spend and plan advice read
// them: the one place that knows where a session keeps its counts.
#pragma once

#include <cstdint>

#include "parser/session.h"

namespace pellomar::analyzer {

inline std::int64_t TotalInput(const parser::Session& s) { return s.Usage.InputTokens; }
inline std::int64_t TotalOutput(const parser::Session& s) { return s.Usage.OutputTokens; }
inline std::int64_t TotalCacheRead(const parser::Session& s) { return s.Usage.CacheReadInputTokens; }
inline std::int64_t TotalCacheCreate(const parser::Session& s) { return s.Usage.CacheCreationInputTokens; }

}  // namespace pellomar::analyzer
