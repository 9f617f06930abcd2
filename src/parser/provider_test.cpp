#include "parser/provider.h"

#include <gtest/gtest.h>

#include "common/log.h"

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

}  // namespace
}  // namespace pellomar::parser
