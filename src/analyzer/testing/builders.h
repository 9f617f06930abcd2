// Small builders for the analyzer's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/time.h"
#include "parser/session.h"

namespace pellomar::analyzer::testing {

// A session with the given token totals; MessageCount as given.
inline parser::Session MakeSession(std::string id, std::string model, std::int64_t in, std::int64_t out,
                                   std::int64_t cacheRead = 0, std::int64_t cacheWrite = 0, std::int64_t messages = 0) {
  parser::Session s;
  s.ID = std::move(id);
  s.Model = std::move(model);
  s.Usage.InputTokens = in;
  s.Usage.OutputTokens = out;
  s.Usage.CacheReadInputTokens = cacheRead;
  s.Usage.CacheCreationInputTokens = cacheWrite;
  // The count is stored without adding any messages, so a session can report 50 while its list is
  // empty. A later SetMessages or AppendMessages replaces this figure with the real length of the
  // list.
  s.MessageCount = messages;
  return s;
}

// The offset is in seconds and the default is noon at offset zero.
inline Instant At(int y, int mo, int d, int h = 12, int mi = 0, std::int32_t offset = 0) {
  return Instant::FromCivil(y, mo, d, h, mi, 0, 0, offset);
}

// Messages of the given types, in order; MessageCount follows.
inline void SetMessages(parser::Session& s, std::initializer_list<const char*> types) {
  s.Messages.clear();
  for (const char* t : types) s.Messages.push_back(parser::Message{.Type = t});
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
}

// Keeps what is already there and recounts the whole list: 2 messages plus a count of 3 gives 5. A
// count of zero or less adds nothing, yet MessageCount is still reset to the list's length.
inline void AppendMessages(parser::Session& s, const char* type, int count) {
  for (int i = 0; i < count; ++i) s.Messages.push_back(parser::Message{.Type = type});
  s.MessageCount = static_cast<std::int64_t>(s.Messages.size());
}

}  // namespace pellomar::analyzer::testing
