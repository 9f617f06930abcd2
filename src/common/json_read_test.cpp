/*
 * Runs the JSON readers over literal documents and checks the returned Field or error together
 * with what happened to the output variable. The tests of parsing call Parse or ParseBody
 * directly, while the getter tests first turn their text into a document through Doc. Most of them
 * loop over a table of cases in which outputs start from a known value, so that a read that fails
 * or finds nothing can be shown to have left them alone. The last test chains several reads
 * through Strict and looks at the single outcome.
 */
#include "common/json_read.h"

#include <gtest/gtest.h>

namespace pellomar::jsonread {
namespace {

using json = nlohmann::json;

// A text that does not parse is recorded as a failure here, and null is returned in its place. The
// calling test then carries on with kAbsent from the getters instead of reading a result that
// holds no value.
json Doc(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r.value_or(json());
}

TEST(JsonRead, Parse) {
  auto ok = Parse(R"({"a":[1,2,{"b":null}]})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], 2);

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Positions count from one, and a text that ends too early is reported one past its end: the
  // five bytes of the second case fail at byte 6. In the third case the closing brace, byte 15, is
  // where the literal stops matching.
  const Case bad[] = {
      {"", "invalid JSON at byte 1"},
      {"{\"a\":", "invalid JSON at byte 6"},
      {"{\"secret\": tru}", "invalid JSON at byte 15"},
      {"[1,2]x", "invalid JSON at byte 6"},
      {"\"\xff\"", "invalid JSON at byte 2"},
  };
  for (const Case& c : bad) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Comparing the whole message also proves that nothing of the input, such as the key in the
    // third case, is quoted in it.
    EXPECT_EQ(r.error().Message(), c.message);
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidInput));
  }
}

// `levels` arrays, each the only element of the one around it; objects take
// every third level, so that both kinds count.
std::string Nested(int levels, std::string_view inner = "1") {
  std::string open, close;
  for (int i = 0; i < levels; ++i) {
    // Closers go in at the front so that they mirror the openers. Three levels around 1 give
    // [[{"k":1}]], with the object innermost.
    const bool obj = i % 3 == 2;
    open += obj ? "{\"k\":" : "[";
    close.insert(0, obj ? "}" : "]");
  }
  return open + std::string(inner) + close;
}

TEST(JsonRead, DepthIsBounded) {
  struct Case {
    std::string text;
    int max_depth;
    bool ok;
  };
  // Far more brackets than either bound allows, so a scan that counted them inside a string would
  // refuse the text.
  const std::string brackets(40000, '[');
  // Each bound is tried at its exact value and one above it. In the last case the outer array and
  // two siblings of 63 levels open 127 containers in all, yet never more than 64 at once, so the
  // text passes.
  const Case cases[] = {
      {Nested(kMaxBodyDepth), kMaxBodyDepth, true},
      {Nested(kMaxBodyDepth + 1), kMaxBodyDepth, false},
      {Nested(30000), kMaxBodyDepth, false},
      {Nested(kMaxDepth), kMaxDepth, true},
      {Nested(kMaxDepth + 1), kMaxDepth, false},
      {Nested(30000), kMaxDepth, false},
      // Brackets inside strings, escaped quotes included, are text.
      {Nested(3, "\"" + brackets + "\""), kMaxBodyDepth, true},
      {Nested(3, "\"\\\"" + brackets + "\""), kMaxBodyDepth, true},
      // Closed levels free their place.
      {"[" + Nested(kMaxBodyDepth - 1) + "," + Nested(kMaxBodyDepth - 1) + "]", kMaxBodyDepth, true},
  };
  for (const Case& c : cases) {
    // Only the start of the text goes into the trace, because some cases are tens of thousands of
    // bytes long.
    SCOPED_TRACE(c.text.substr(0, 40) + " at most " + std::to_string(c.max_depth));
    auto r = Parse(c.text, c.max_depth);
    // This has to stop the test on a mismatch: the lines below use either the value or the error,
    // and only one of them exists.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      // The deepest value we take copies without running out of stack.
      const json copy = *r;
      EXPECT_EQ(copy, *r);
      continue;
    }
    EXPECT_TRUE(Is(r.error(), ErrorKind::kInvalidInput));
    EXPECT_EQ(r.error().Message(), "invalid JSON: nested deeper than " + std::to_string(c.max_depth) + " levels");
  }
  // The default bound is kMaxDepth, and a body's is kMaxBodyDepth.
  EXPECT_FALSE(Parse(Nested(kMaxDepth + 1)).has_value());
  EXPECT_TRUE(ParseBody(Nested(kMaxBodyDepth)).has_value());
  EXPECT_FALSE(ParseBody(Nested(kMaxBodyDepth + 1)).has_value());
}

// One record that holds every shape the getters meet.
const char* const kRecord = R"({
  "s": "text", "b": true, "i": 42, "neg": -7, "zero": 0,
  "max": 9223372036854775807, "u": 18446744073709551615,
  "one_point_zero": 1.0, "one_point_five": 1.5, "e2": 1e2, "huge": 1e300,
  "min_float": -9.223372036854775808e18, "two63_float": 9.223372036854775808e18,
  "int_too_big": 3000000000, "d": 2.5, "n": null,
  "arr": [1, 2], "obj": {"k": "v"}
})";

// Reads every key with all five getters, so each row also shows which other types refuse the
// value. The edges are those of int64: -2^63 written as a float still fits, 2^63 does not, and the
// largest unsigned value can be read only as a double.
TEST(JsonRead, ScalarGetters) {
  const json obj = Doc(kRecord);
  struct Case {
    std::string_view key;
    Field str, boolean, i64, i32, dbl;
    std::int64_t want_int;
  };
  // Short names keep each row on one line. The five results stand in the order string, bool,
  // int64, int, double; the number at the end matters only where an integer read is expected to
  // succeed.
  constexpr Field A = Field::kAbsent, K = Field::kOk, W = Field::kWrongType;
  const Case cases[] = {
      {"s", K, W, W, W, W, 0},
      {"b", W, K, W, W, W, 0},
      {"i", W, W, K, K, K, 42},
      {"neg", W, W, K, K, K, -7},
      {"zero", W, W, K, K, K, 0},
      {"max", W, W, K, W, K, 9223372036854775807},
      {"u", W, W, W, W, K, 0},
      {"one_point_zero", W, W, K, K, K, 1},
      {"one_point_five", W, W, W, W, K, 0},
      {"e2", W, W, K, K, K, 100},
      {"huge", W, W, W, W, K, 0},
      {"min_float", W, W, K, W, K, std::numeric_limits<std::int64_t>::min()},
      {"two63_float", W, W, W, W, K, 0},
      {"int_too_big", W, W, K, W, K, 3000000000},
      {"d", W, W, W, W, K, 0},
      {"n", A, A, A, A, A, 0},
      {"missing", A, A, A, A, A, 0},
      {"arr", W, W, W, W, W, 0},
      {"obj", W, W, W, W, W, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The integers start at -1, which no row expects as a result, so a stray write would show.
    std::string s = "unchanged";
    bool b = false;
    std::int64_t i64 = -1;
    int i32 = -1;
    double d = -1;
    EXPECT_EQ(GetString(obj, c.key, &s), c.str);
    EXPECT_EQ(GetBool(obj, c.key, &b), c.boolean);
    EXPECT_EQ(GetInt64(obj, c.key, &i64), c.i64);
    EXPECT_EQ(GetInt(obj, c.key, &i32), c.i32);
    EXPECT_EQ(GetDouble(obj, c.key, &d), c.dbl);
    // Only a successful read touches the output.
    if (c.str != K) {
      EXPECT_EQ(s, "unchanged");
    }
    if (c.boolean != K) {
      EXPECT_FALSE(b);
    }
    EXPECT_EQ(i64, c.i64 == K ? c.want_int : -1);
    EXPECT_EQ(i32, c.i32 == K ? static_cast<int>(c.want_int) : -1);
    if (c.dbl != K) {
      EXPECT_EQ(d, -1);
    }
  }
  // The table compares only the Field for strings and doubles, so their values are checked here.
  std::string s;
  ASSERT_EQ(GetString(obj, "s", &s), Field::kOk);
  EXPECT_EQ(s, "text");
  double d = 0;
  ASSERT_EQ(GetDouble(obj, "u", &d), Field::kOk);
  // A double cannot hold 2^64 - 1. The literal and the value read both round to 2^64, which is why
  // they compare equal.
  EXPECT_EQ(d, 18446744073709551615.0);
  ASSERT_EQ(GetDouble(obj, "d", &d), Field::kOk);
  EXPECT_EQ(d, 2.5);
}

// GetValue takes any JSON type, so kWrongType does not occur. The pointer it gives leads into obj,
// which must outlive it.
TEST(JsonRead, SubDocuments) {
  const json obj = Doc(kRecord);
  const json* v = nullptr;
  ASSERT_EQ(GetValue(obj, "arr", &v), Field::kOk);
  EXPECT_EQ(*v, json::array({1, 2}));
  ASSERT_EQ(GetValue(obj, "s", &v), Field::kOk);
  EXPECT_EQ(*v, "text");
  // Cleared so that the last check can tell that absent keys leave the pointer untouched.
  v = nullptr;
  EXPECT_EQ(GetValue(obj, "n", &v), Field::kAbsent);
  EXPECT_EQ(GetValue(obj, "missing", &v), Field::kAbsent);
  EXPECT_EQ(v, nullptr);
}

TEST(JsonRead, StringMap) {
  const json obj = Doc(R"({"m": {"b": "2", "a": "1", "skip": null}, "empty": {},
                           "num": {"a": "1", "b": 2}, "arr": ["a"], "n": null})");
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string_view key;
    Field want;
    Map out;
  };
  // Holding an entry beforehand shows that a successful read replaces the map instead of adding to
  // it: "empty" must end with no entries. The "num" case has one good entry before the bad one,
  // and that entry must not leak out.
  const Map before = {{"old", "x"}};
  const Case cases[] = {
      {"m", Field::kOk, {{"a", "1"}, {"b", "2"}}}, {"empty", Field::kOk, {}},     {"num", Field::kWrongType, before},
      {"arr", Field::kWrongType, before},          {"n", Field::kAbsent, before}, {"missing", Field::kAbsent, before},
  };
  for (const Case& c : cases) {
    Map out = before;
    EXPECT_EQ(GetStringMap(obj, c.key, &out), c.want) << c.key;
    EXPECT_EQ(out, c.out) << c.key;
  }
}

TEST(JsonRead, IntList) {
  // A whole number written as 2.0 is accepted. A null inside a list makes it the wrong type,
  // unlike a null in a string map, which is skipped.
  const json obj = Doc(R"({"l": [1, 2.0, -3], "empty": [], "str": [1, "2"], "nul": [1, null],
                           "frac": [1.5], "big": [3000000000], "obj": {"a": 1}, "n": null})");
  using List = std::vector<int>;
  const List before = {9};
  struct Case {
    std::string_view key;
    Field want;
    List out;
  };
  const Case cases[] = {
      {"l", Field::kOk, {1, 2, -3}},      {"empty", Field::kOk, {}},           {"str", Field::kWrongType, before},
      {"nul", Field::kWrongType, before}, {"frac", Field::kWrongType, before}, {"big", Field::kWrongType, before},
      {"obj", Field::kWrongType, before}, {"n", Field::kAbsent, before},       {"missing", Field::kAbsent, before},
  };
  for (const Case& c : cases) {
    List out = before;
    EXPECT_EQ(GetIntList(obj, c.key, &out), c.want) << c.key;
    EXPECT_EQ(out, c.out) << c.key;
  }
}

TEST(JsonRead, NonObjectGivesAbsent) {
  for (std::string_view text : {"[1]", "\"s\"", "3", "null"}) {
    const json doc = Doc(text);
    std::string s;
    std::int64_t i = 0;
    EXPECT_EQ(GetString(doc, "s", &s), Field::kAbsent) << text;
    // The key "0" must not be taken as an index into the array [1].
    EXPECT_EQ(GetInt64(doc, "0", &i), Field::kAbsent) << text;
  }
}

TEST(JsonRead, StrictReportsFirstBadKey) {
  const json obj = Doc(R"({"name": "n", "count": "three", "ratio": "half", "flag": true,
                           "": 5, "size": 4})");
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  int size = 0;
  // Both "count" and "ratio" have the wrong type, but only the first in call order is reported.
  // The reads after it still run.
  Status st = Strict(obj)
                  .String("name", &name)
                  .Int64("count", &count)
                  .Double("ratio", &ratio)
                  .Bool("flag", &flag)
                  .Int("size", &size)
                  .Check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "invalid type for key count");
  EXPECT_TRUE(Is(st.error(), ErrorKind::kInvalidInput));
  // The well-typed keys are read all the same.
  EXPECT_EQ(name, "n");
  EXPECT_TRUE(flag);
  EXPECT_EQ(size, 4);

  // An empty key is still a key.
  Status empty_key = Strict(obj).String("", &name).Check();
  ASSERT_FALSE(empty_key.has_value());
  // The message ends right after its space because the key is empty. Strict keeps a separate flag,
  // since an empty stored key could not tell this case from success.
  EXPECT_EQ(empty_key.error().Message(), "invalid type for key ");

  // Absent and null keys are not errors.
  std::string other;
  EXPECT_TRUE(Strict(obj).String("name", &name).String("missing", &other).Int("size", &size).Check());

  // Strict keeps a reference, and the temporary document lives just to the end of this statement,
  // so Check has to be part of the same expression. The read itself finds the key absent; it is
  // Check that rejects the array.
  Status not_object = Strict(Doc("[1, 2]")).String("name", &name).Check();
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().Message(), "invalid type: not a JSON object");
}

}  // namespace
}  // namespace pellomar::jsonread
