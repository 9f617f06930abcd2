// Tells whether a session was agentic (the tool worked largely on its own),
// interactive (close back-and-forth) or mixed, from its messages and token
// totals, and adds spend up by session type.
#pragma once

#include <vector>

#include "analyzer/analytics.h"
#include "analyzer/pricing.h"
#include "parser/session.h"

namespace pellomar::analyzer {

SessionClassification ClassifySession(const parser::Session& s);

// Classifies and prices every session; never absent.
AgenticSummary ComputeAgenticSummary(const std::vector<parser::Session>& sessions, const CostCalculator& calc);

}  // namespace pellomar::analyzer
