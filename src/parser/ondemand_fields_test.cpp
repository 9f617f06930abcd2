/*
 * Runs a table of small JSON objects through EachField with a visitor that records keys and
 * refuses only "bad", then compares the recorded keys, the return value and the FieldWalk with the
 * expected row.
 */
#include "parser/ondemand_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellomar::parser::fields {
namespace {

// The one walk over an object's fields that the readers share: which keys it
// visits, where it stops and how it says why.
TEST(EachFieldTest, VisitsInOrderAndSaysWhyItStopped) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> visited;
    bool ok;
    bool refused;
    std::string key;  // the refused one
  };
  // In {"a":1 "b":2} the missing comma shows only when the walk moves past "a", so "a" is still
  // visited before the error.
  const Case cases[] = {
      {"every key in order", R"({"a":1,"b":"x","c":null})", {"a", "b", "c"}, true, false, ""},
      {"an escaped key decoded", R"({"a\u0062":1})", {"ab"}, true, false, ""},
      {"stops at the refused value", R"({"a":1,"bad":2,"c":3})", {"a", "bad"}, false, true, "bad"},
      {"a broken object is the parser's error", R"({"a":1 "b":2})", {"a"}, false, false, ""},
      {"an empty object", "{}", {}, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the parser and document so that it outlives them: they read this padded
    // buffer in place.
    simdjson::padded_string text(c.json);
    od::parser parser;
    od::document doc;
    ASSERT_EQ(parser.iterate(text).get(doc), simdjson::SUCCESS);
    od::object obj;
    ASSERT_EQ(doc.get_object().get(obj), simdjson::SUCCESS);
    std::vector<std::string> visited;
    FieldWalk how;
    const bool ok = EachField(obj, &how, [&](std::string_view key, od::value&) {
      // Recorded before the verdict, so a refused key is listed too; copied because the view
      // belongs to the parser's buffer.
      visited.emplace_back(key);
      return key != "bad";
    });
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(how.ok(), c.ok);
    EXPECT_EQ(visited, c.visited);
    EXPECT_EQ(how.refused, c.refused);
    // After a parser error the key is merely the last one read, so it is compared only for a
    // refusal.
    if (c.refused) {
      EXPECT_EQ(how.key, c.key);
      EXPECT_EQ(how.code(), simdjson::INCORRECT_TYPE);
    } else if (!c.ok) {
      EXPECT_NE(how.error, simdjson::SUCCESS);
      EXPECT_EQ(how.code(), how.error);
    } else {
      EXPECT_EQ(how.code(), simdjson::SUCCESS);
    }
  }
}

}  // namespace
}  // namespace pellomar::parser::fields
