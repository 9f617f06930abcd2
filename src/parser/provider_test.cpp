/*
 * Checks how MultiProvider joins its readers, using in-memory readers instead of real data
 * folders. FakeProvider keeps nothing and answers ReadSince through the base class, while
 * KeepingProvider answers by version and can be made to change, fail or run out of resources
 * between readings. The ReadSince tests feed the version of one reading into a later one, so their
 * steps build on each other and cannot be reordered freely.
 */
#include "parser/provider.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/testing/log_capture.h"

namespace pellomar::parser {
namespace {

class FakeProvider final : public Provider {
 public:
  FakeProvider(std::string name, std::vector<std::string> ids, bool fail)
      : name_(std::move(name)), ids_(std::move(ids)), fail_(fail) {}
  std::string Name() const override { return name_; }
  Result<std::vector<Session>> ParseAll(const Context&) const override {
    if (fail_) return Fail("broken");
    std::vector<Session> out;
    out.reserve(ids_.size());
    for (const auto& id : ids_) out.push_back(Session{.ID = id, .Provider = name_});
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> ids_;
  bool fail_;
};

TEST(MultiProviderTest, JoinsInOrderAndDropsFailingReaders) {
  MultiProvider empty({});
  auto none = empty.ParseAll(Context::Background());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The failing reader sits in the middle: sessions read before it must survive, and the reader
  // after it must still run.
  MultiProvider mp({std::make_shared<FakeProvider>("claude", std::vector<std::string>{"a", "b"}, false),
                    std::make_shared<FakeProvider>("cursor", std::vector<std::string>{"x"}, true),
                    std::make_shared<FakeProvider>("aider", std::vector<std::string>{"c"}, false)});
  log::ScopedCapture cap;
  auto all = mp.ParseAll(Context::Background());
  ASSERT_TRUE(all);
  auto failed = cap.Handler().Find("reader failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::kWarn);
  EXPECT_EQ(failed[0].Get("provider"), "cursor");
  EXPECT_EQ(failed[0].Get("error"), "broken");
  std::vector<std::string> ids;
  for (const auto& s : *all) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mp.Providers(), (std::vector<std::string>{"claude", "cursor", "aider"}));
}

// A reader that keeps its result: version `version`, which the test moves.
class KeepingProvider final : public Provider {
 public:
  // `version` must not start at 0: MultiProvider asks again with 0 to get the sessions, and a
  // match would give null.
  KeepingProvider(std::string id, std::uint64_t version) : id_(std::move(id)), version_(version) {}
  std::string Name() const override { return "keeping-" + id_; }
  Result<std::vector<Session>> ParseAll(const Context&) const override {
    if (fail) return Fail("broken");
    if (exhausted) return Fail(Error("open: Too many open files", ErrorKind::kExhausted));
    // The version is part of the ID, so id "a" at version 1 gives "a1" and a test can tell old
    // sessions from new.
    return std::vector<Session>{Session{.ID = id_ + std::to_string(version_)}};
  }
  // Goes through ParseAll before comparing versions, so both failure flags act even when nothing
  // changed. At version 2, a `since` of 2 gives null sessions and 0 gives the list; the phase is
  // reported either way.
  Result<Reading> ReadSince(const Context& ctx, std::uint64_t since) const override {
    auto all = ParseAll(ctx);
    if (!all) return Fail(all.error());
    if (since == version_) return Reading{version_, nullptr, {{"scan", kScan}}};
    return Reading{version_, std::make_shared<const std::vector<Session>>(std::move(*all)), {{"scan", kScan}}};
  }
  void Change() { ++version_; }
  // Tests set these flags on the same objects MultiProvider holds, so the next reading sees them.
  // `fail` is checked first: it drops one reader, while `exhausted` fails the whole reading.
  bool fail = false;
  bool exhausted = false;
  // What the reader says its one phase took.
  static constexpr Duration kScan = Duration(7);

 private:
  std::string id_;
  std::uint64_t version_;
};

TEST(MultiProviderTest, ReadSinceLeavesTheSessionsOutOnlyWhenNoReaderChanged) {
  auto a = std::make_shared<KeepingProvider>("a", 1);
  auto b = std::make_shared<KeepingProvider>("b", 1);
  // A reader that keeps nothing always counts as changed.
  MultiProvider plain({std::make_shared<FakeProvider>("aider", std::vector<std::string>{"c"}, false)});
  MultiProvider mp({a, b});
  auto ids = [](const SessionSource::Reading& r) {
    std::string out;
    for (const auto& s : *r.sessions) out += s.ID + ",";
    return out;
  };
  log::ScopedCapture cap;

  // An empty version differs in size from the two readers, so each is asked with 0 and the reading
  // counts as changed. The result's version is {1, 1}.
  auto first = mp.ReadSince(Context::Background(), {});
  ASSERT_TRUE(first && first->sessions);
  EXPECT_EQ(ids(*first), "a1,b1,");
  auto same = mp.ReadSince(Context::Background(), first->version);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->sessions);
  EXPECT_EQ(same->version, first->version);

  b->Change();  // the unchanged reader gives its sessions again, in order
  // Asked with {1, 1}, b sends its new list and a gives null. The second pass asks a with 0, and
  // the lists are joined by reader index, so a1 stays ahead of b2.
  auto changed = mp.ReadSince(Context::Background(), first->version);
  ASSERT_TRUE(changed && changed->sessions);
  EXPECT_EQ(ids(*changed), "a1,b2,");

  a->fail = true;  // failing is a change once, then the same (nothing)
  // Here a fails against a `since` of 1, so its entry becomes the failed-reader mark. The next
  // reading passes that mark back, and failing against it is no change.
  auto failing = mp.ReadSince(Context::Background(), changed->version);
  ASSERT_TRUE(failing && failing->sessions);
  EXPECT_EQ(ids(*failing), "b2,");
  auto still = mp.ReadSince(Context::Background(), failing->version);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->sessions);
  a->fail = false;
  auto back = mp.ReadSince(Context::Background(), still->version);
  ASSERT_TRUE(back && back->sessions);
  EXPECT_EQ(ids(*back), "a1,b2,");

  auto p1 = plain.ReadSince(Context::Background(), {});
  ASSERT_TRUE(p1);
  // The base class gives version 0, so p1's version is {0}, the right size for one reader. The
  // change comes from the list the reader sends, not from the version.
  auto p2 = plain.ReadSince(Context::Background(), p1->version);
  ASSERT_TRUE(p2 && p2->sessions);
  EXPECT_EQ(ids(*p2), "c,");

  // No readers: every reading is an empty list, never "unchanged".
  MultiProvider none({});
  auto n1 = none.ReadSince(Context::Background(), {});
  ASSERT_TRUE(n1 && n1->sessions);
  EXPECT_TRUE(n1->sessions->empty());
  auto n2 = none.ReadSince(Context::Background(), n1->version);
  ASSERT_TRUE(n2 && n2->sessions);
  EXPECT_TRUE(n2->sessions->empty());
}

// Each reading names each reader's time, its own phases after it; a reader
// asked again for its unchanged sessions, and a failed one, stand apart.
TEST(MultiProviderTest, ReadSinceTimesEachReaderWithItsPhases) {
  auto a = std::make_shared<KeepingProvider>("a", 1);
  auto b = std::make_shared<KeepingProvider>("b", 1);
  MultiProvider mp({a, b});
  // Collects the phase names in order and checks the times on the way. The suffix also matches
  // "keeping-a.again.scan", and the exact time shows that a reader's own figure is passed on
  // rather than measured.
  auto names = [](const SessionSource::Reading& r) {
    std::vector<std::string> out;
    for (const Phase& p : r.phases) {
      out.push_back(p.name);
      EXPECT_GE(p.took, Duration(0)) << p.name;
      if (p.name.ends_with(".scan")) {
        EXPECT_EQ(p.took, KeepingProvider::kScan) << p.name;
      }
    }
    return out;
  };
  using Names = std::vector<std::string>;
  log::ScopedCapture cap;

  auto first = mp.ReadSince(Context::Background(), {});
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (Names{"keeping-a", "keeping-a.scan", "keeping-b", "keeping-b.scan"}));
  auto same = mp.ReadSince(Context::Background(), first->version);
  ASSERT_TRUE(same);
  EXPECT_EQ(names(*same), names(*first));

  b->Change();
  // The second pass starts after both readers were asked, so a's "again" entries come last
  // although a is the first reader.
  auto changed = mp.ReadSince(Context::Background(), first->version);
  ASSERT_TRUE(changed);
  EXPECT_EQ(names(*changed), (Names{"keeping-a", "keeping-a.scan", "keeping-b", "keeping-b.scan", "keeping-a.again",
                                    "keeping-a.again.scan"}));

  a->fail = true;  // a change, so the unchanged reader is asked again
  // A failed reading has no phases of its own, so a's name stands alone. The second pass skips a
  // failed reader, which leaves only b with "again" entries.
  auto failing = mp.ReadSince(Context::Background(), changed->version);
  ASSERT_TRUE(failing);
  EXPECT_EQ(names(*failing),
            (Names{"keeping-a", "keeping-b", "keeping-b.scan", "keeping-b.again", "keeping-b.again.scan"}));
}

// A reader out of descriptors or memory fails the whole reading, whichever
// way it is asked: the others' sessions alone would pass for all of them.
TEST(MultiProviderTest, AReaderOutOfResourcesFailsTheReading) {
  auto a = std::make_shared<KeepingProvider>("a", 1);
  auto b = std::make_shared<KeepingProvider>("b", 1);
  MultiProvider mp({a, b});
  auto first = mp.ReadSince(Context::Background(), {});
  ASSERT_TRUE(first);
  // Both positions matter: ParseAll stops at the exhausted reader, while ReadSince still asks the
  // rest and returns the error after the loop.
  for (bool a_fails : {true, false}) {
    SCOPED_TRACE(a_fails ? "the first reader" : "the second reader");
    (a_fails ? a : b)->exhausted = true;
    a->Change();
    b->Change();
    log::ScopedCapture cap;
    auto all = mp.ParseAll(Context::Background());
    ASSERT_FALSE(all);
    EXPECT_TRUE(Is(all.error(), ErrorKind::kExhausted));
    auto since = mp.ReadSince(Context::Background(), first->version);
    ASSERT_FALSE(since);
    EXPECT_TRUE(Is(since.error(), ErrorKind::kExhausted));
    (a_fails ? a : b)->exhausted = false;
    // The failed reading gave out no version, so the caller still holds the old one and asks with
    // it again. One session per reader makes 2.
    auto again = mp.ReadSince(Context::Background(), first->version);
    ASSERT_TRUE(again);
    ASSERT_NE(again->sessions, nullptr);
    EXPECT_EQ(again->sessions->size(), 2u);
  }
}

}  // namespace
}  // namespace pellomar::parser
