/*
 * Pins the exact bytes the writer puts out and the exact messages it fails with. The two Append
 * functions, which make the text of numbers and strings, are tested first and alone; the
 * JsonWriter tests then cover commas, layout, keys and nesting. Most tests walk a table of cases
 * and start a new writer for each, because Finish() leaves a writer spent. One shared sample goes
 * through both the compact and the indented form, so the same calls must give the same content in
 * two layouts.
 */
#include "common/json_writer.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

#include "common/testing/status.h"
#include "common/time.h"

namespace pellomar {
namespace {

// Plain digits are used from 1e-6 up to just below 1e21, an exponent outside that range: 1e-6
// gives "0.000001" but 1e-7 stays "1e-7", and 1e20 is written out while 1e21 becomes "1e+21". The
// exponent carries a sign and no padding zero.
TEST(AppendJsonNumber, ShortestRoundTrip) {
  struct Case {
    double v;
    std::string_view want;
  };
  // The text belongs to the double as stored, not to the literal: 9007199254740993 is 2^53 + 1,
  // which no double holds, so it rounds to the even neighbour ending in 992. "-0" keeps its sign
  // because reading back "0" would give a different double.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {100, "100"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {12.345, "12.345"},
      {-123.456, "-123.456"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {2.5e25, "2.5e+25"},
      {1e-6, "0.000001"},
      {1.234e-6, "0.000001234"},
      {1e-7, "1e-7"},
      {1.2345678e-7, "1.2345678e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      // Large values: shortest digits padded with zeros, not every exact digit.
      {9223372036854775808.0, "9223372036854776000"},
      {305038993006701576192.0, "305038993006701600000"},
      {9.999999999999999e20, "999999999999999900000"},
      {-1e16, "-10000000000000000"},
  };
  for (const Case& c : cases) {
    // The bracket shows that the number is appended and the text before it kept.
    std::string out = "[";
    ASSERT_TRUE(AppendJsonNumber(out, c.v)) << c.want;
    EXPECT_EQ(out, "[" + std::string(c.want));
  }
  // JSON has no form for these values. The buffer must come back unchanged, so that a failed call
  // leaves no partial text behind.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out = "x";
    EXPECT_FALSE(AppendJsonNumber(out, bad));
    EXPECT_EQ(out, "x");
  }
}

TEST(AppendJsonString, Escaping) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in;
    std::string_view want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b\\c/d", R"(a\"b\\c/d)"},
      {"line\nfeed\rtab\t", R"(line\nfeed\rtab\t)"},
      {"\b\f\x01\x1f", R"(\u0008\u000c\u0001\u001f)"},
      {"a\0b"sv, R"(a\u0000b)"},
      {"<a href='x'>&amp;</a>", R"(\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e)"},
      {"\x7f", "\x7f"},
      // Valid multibyte text is kept as it is, U+FFFD included.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89 \xef\xbf\xbd",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\x89 \xef\xbf\xbd"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"(a\u2028b\u2029)"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},  // the neighbour of U+2029 needs nothing
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"\xff", R"(\ufffd)"},
      {"\x80x", R"(\ufffdx)"},
      {"a\xc3", R"(a\ufffd)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xf0\x9f\x8e", R"(\ufffd\ufffd\ufffd)"},            // cut short
      {"ok\xf0\x9f\x8e\x89\xff<", "ok\xf0\x9f\x8e\x89\\ufffd\\u003c"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + std::string(c.want) + "\"") << c.want;
  }
  std::string out = "prefix:";
  AppendJsonString(out, "v");
  EXPECT_EQ(out, "prefix:\"v\"");
}

TEST(AppendJsonString, SpecialByteAtEveryPosition) {
  // Plain runs are skipped sixteen or eight bytes at a time; a special byte
  // must be caught wherever it sits within or after a block, in the first
  // block or a later one.
  struct Special {
    std::string_view raw, escaped;
  };
  // The last three must pass unchanged: a valid two-byte character, the space, which is the first
  // byte above the control range, and 0x7f.
  const Special specials[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x1f", R"(\u001f)"},
      {"\n", R"(\n)"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xc3\xa9", "\xc3\xa9"},
      {" ", " "},
      {"\x7f", "\x7f"},
  };
  for (const Special& sp : specials) {
    // With 33 plain bytes around it, a one-byte special makes 34: positions 0 to 15 fall in the
    // first block of sixteen, 16 to 31 in the second, 32 and 33 in the tail. The three bytes of
    // U+2028 also straddle a block edge, as at position 14, where they take 14, 15 and 16.
    for (std::size_t pos = 0; pos <= 33; ++pos) {
      // Different letters before and after the special byte make a run copied from the wrong side
      // show up.
      const std::string in = std::string(pos, 'a') + std::string(sp.raw) + std::string(33 - pos, 'b');
      const std::string want =
          "\"" + std::string(pos, 'a') + std::string(sp.escaped) + std::string(33 - pos, 'b') + "\"";
      std::string out;
      AppendJsonString(out, in);
      EXPECT_EQ(out, want) << sp.escaped << " at " << pos;
    }
  }
}

void WriteSample(JsonWriter& w) {
  // The string literal needs the const char* overload of Field: without it the pointer would
  // convert to bool ahead of string_view, and "name" would be written as true. The uint8_t goes
  // through the integer template and so comes out as the number 7, not as a character. The two
  // 64-bit extremes need separate signed and unsigned paths, as neither type holds both.
  w.BeginObject()
      .Field("name", "x<y")
      .Key("list")
      .BeginArray()
      .Int(1)
      .Double(2.5)
      .Null()
      .Bool(true)
      .String("s")
      .EndArray()
      .Key("empty_obj")
      .BeginObject()
      .EndObject()
      .Key("empty_list")
      .BeginArray()
      .EndArray()
      .Key("nested")
      .BeginArray()
      .BeginObject()
      .Key("a")
      .BeginArray()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject()
      .EndArray()
      .Field("u", std::numeric_limits<std::uint64_t>::max())
      .Field("i", std::numeric_limits<std::int64_t>::min())
      .Field("small", static_cast<std::uint8_t>(7))
      .Field("off", false)
      .Field("ratio", 0.25)
      .Key("raw")
      .Raw(R"({"k":[1,2]})")
      .EndObject();
}

// The integers must not pass through a double on the way: the largest uint64 would then end in
// 552000 instead of 551615.
TEST(JsonWriter, CompactDocument) {
  JsonWriter w;
  WriteSample(w);
  auto doc = w.Finish();
  ASSERT_OK(doc);
  EXPECT_EQ(*doc, R"({"name":"x\u003cy","list":[1,2.5,null,true,"s"],"empty_obj":{},"empty_list":[],)"
                  R"("nested":[{"a":[[]]}],"u":18446744073709551615,"i":-9223372036854775808,)"
                  R"("small":7,"off":false,"ratio":0.25,"raw":{"k":[1,2]}})");
}

// Only white space differs from the compact form: one space after a colon, a break before each
// element and before the bracket that closes a non-empty container, none after the last. Raw text
// is not laid out again, so its object stays on one line.
TEST(JsonWriter, IndentedDocument) {
  JsonWriter w(true);
  WriteSample(w);
  auto doc = w.Finish();
  ASSERT_OK(doc);
  EXPECT_EQ(*doc, R"({
  "name": "x\u003cy",
  "list": [
    1,
    2.5,
    null,
    true,
    "s"
  ],
  "empty_obj": {},
  "empty_list": [],
  "nested": [
    {
      "a": [
        []
      ]
    }
  ],
  "u": 18446744073709551615,
  "i": -9223372036854775808,
  "small": 7,
  "off": false,
  "ratio": 0.25,
  "raw": {"k":[1,2]}
})");
}

// A document may be a bare value, not just an object or array. Nothing precedes the first value
// even when indenting, or "[]" would start with a line break.
TEST(JsonWriter, TopLevelValues) {
  struct Case {
    bool indent;
    // Lambdas without captures convert to this plain function pointer.
    void (*write)(JsonWriter&);
    std::string_view want;
  };
  const Case cases[] = {
      {false, [](JsonWriter& w) { w.String("a&b"); }, R"("a\u0026b")"},
      {false, [](JsonWriter& w) { w.Int(-3); }, "-3"},
      {false, [](JsonWriter& w) { w.Null(); }, "null"},
      {true, [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {true, [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}"},
      {true, [](JsonWriter& w) { w.BeginArray().Int(1).EndArray(); }, "[\n  1\n]"},
      {false, [](JsonWriter& w) { w.BeginArray().Time(Instant()).EndArray(); }, R"(["0001-01-01T00:00:00Z"])"},
  };
  for (const Case& c : cases) {
    JsonWriter w(c.indent);
    c.write(w);
    auto doc = w.Finish();
    ASSERT_OK(doc) << c.want;
    EXPECT_EQ(*doc, c.want);
  }
}

TEST(JsonWriter, TimeField) {
  JsonWriter w;
  // 1709296496 is 12:34:56 UTC; the offset of 19800 seconds is five and a half hours, which gives
  // 18:04:56+05:30. The 120000000 nanoseconds lose their trailing zeros and become ".12". A zero
  // offset is written as "Z".
  w.BeginObject()
      .Field("unset", Instant())
      .Field("at", Instant::FromUnix(1709296496, 120000000, 19800))
      .Key("utc")
      .Time(Instant::FromUnix(0, 0, 0))
      .EndObject();
  auto doc = w.Finish();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, R"({"unset":"0001-01-01T00:00:00Z","at":"2024-03-01T18:04:56.12+05:30",)"
                  R"("utc":"1970-01-01T00:00:00Z"})");
}

TEST(JsonWriter, IntMapInByteOrder) {
  // The source has no order of its own, so the expected one can come only from the sort. The empty
  // key is first, "B" (0x42) precedes "a" (0x61), and "a" precedes "aa" as its prefix. Bytes
  // compare as unsigned, which puts the key starting with 0xC3 last.
  const std::unordered_map<std::string, int> m = {{"b", 2}, {"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"aa", 5}, {"", 6}};
  JsonWriter w;
  w.BeginObject().Key("counts").IntMap(m).Key("none").IntMap(std::map<std::string, long>{}).EndObject();
  auto doc = w.Finish();
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc, "{\"counts\":{\"\":6,\"B\":3,\"a\":1,\"aa\":5,\"b\":2,\"\xc3\xa9\":4},\"none\":{}}");
}

TEST(JsonWriter, EncodingErrors) {
  struct Case {
    std::string_view name;
    void (*write)(JsonWriter&);
    std::string_view want;
  };
  // Each call returns the writer, so misuse surfaces only at Finish(). In "first error wins" the
  // NaN is followed by an infinity and the array is left open, yet the NaN is reported: a later
  // error, or the balance check at the end, must not replace it.
  const Case cases[] = {
      {"nan", [](JsonWriter& w) { w.BeginObject().Field("x", std::nan("")).EndObject(); },
       "json: unsupported value: NaN"},
      {"+inf", [](JsonWriter& w) { w.BeginArray().Double(std::numeric_limits<double>::infinity()).EndArray(); },
       "json: unsupported value: +Inf"},
      {"-inf", [](JsonWriter& w) { w.Double(-std::numeric_limits<double>::infinity()); },
       "json: unsupported value: -Inf"},
      {"first error wins", [](JsonWriter& w) { w.BeginArray().Double(std::nan("")).Double(HUGE_VAL); },
       "json: unsupported value: NaN"},
      {"open object", [](JsonWriter& w) { w.BeginObject().Field("a", 1); }, "json: unbalanced structure"},
      {"open array", [](JsonWriter& w) { w.BeginArray().BeginArray().EndArray(); }, "json: unbalanced structure"},
      {"close without open", [](JsonWriter& w) { w.EndArray(); }, "json: unbalanced structure"},
      {"mismatched close", [](JsonWriter& w) { w.BeginArray().EndObject(); }, "json: unbalanced structure"},
      {"key at end", [](JsonWriter& w) { w.BeginObject().Key("a").EndObject(); }, "json: key without a value"},
      {"key at finish", [](JsonWriter& w) { w.BeginObject().Key("a"); }, "json: key without a value"},
      {"two keys", [](JsonWriter& w) { w.BeginObject().Key("a").Key("b").Int(1).EndObject(); },
       "json: key without a value"},
      {"key in array", [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); }, "json: key outside an object"},
      {"key at top", [](JsonWriter& w) { w.Key("a").Int(1); }, "json: key outside an object"},
      {"value without key", [](JsonWriter& w) { w.BeginObject().Int(1).EndObject(); },
       "json: object member without a key"},
      {"two top-level values", [](JsonWriter& w) { w.Int(1).Int(2); }, "json: more than one top-level value"},
      {"nothing written", [](JsonWriter&) {}, "json: empty document"},
  };
  for (const Case& c : cases) {
    JsonWriter w;
    c.write(w);
    auto doc = w.Finish();
    // The message reads *doc only when the assertion fails, which is just when doc holds a value.
    ASSERT_FALSE(doc.has_value()) << c.name << ": " << *doc;
    EXPECT_EQ(doc.error().Message(), c.want) << c.name;
  }
}

TEST(JsonWriter, SpentAfterFinish) {
  JsonWriter w;
  w.Int(1);
  ASSERT_TRUE(w.Finish().has_value());
  // Writing after Finish() must not start a second document: the next Finish() has to fail rather
  // than return "2".
  w.Int(2);
  EXPECT_FALSE(w.Finish().has_value());
}

}  // namespace
}  // namespace pellomar
