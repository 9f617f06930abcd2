// Helpers for the budget, comparison and forecast tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/json_writer.h"
#include "common/testing/status.h"
#include "common/time.h"
#include "parser/session.h"

namespace pellomar::analyzer::testing {

// The record's compact JSON; a test failure when it does not encode.
template <typename T>
std::string ToJson(const T& record) {
  JsonWriter w;
  WriteJson(w, record);
  auto json = w.Finish();
  EXPECT_OK(json);
  return json.value_or("");
}

// A session that the built-in price table prices at `dollars` (input tokens
// of claude-opus-4-6 at 5 dollars a million), started at `start`.
inline parser::Session PricedSession(std::string provider, const Instant& start, double dollars) {
  parser::Session s;
  s.Provider = std::move(provider);
  s.Model = "claude-opus-4-6";
  s.StartTime = start;
  s.Usage.InputTokens = static_cast<std::int64_t>(dollars * 200000);
  return s;
}

}  // namespace pellomar::analyzer::testing
