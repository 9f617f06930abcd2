#include "common/shared_reads.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/testing/poll_reactor.h"
#include "common/testing/status.h"

namespace pellomar {
namespace {

using Reads = SharedReads<std::string, int>;

// The reads asked for, each ended by the test.
struct Asked {
  std::vector<std::string> keys;
  std::optional<Context::TimePoint> deadline;
  Reads::Finish finish;
};

class SharedReadsTest : public ::testing::Test {
 protected:
  Reads::Read recorder() {
    return [this](const Context& ctx, std::vector<std::string> keys, Reactor&, Reads::Finish finish) {
      asked_.push_back({std::move(keys), ctx.Deadline(), std::move(finish)});
    };
  }

  // Joins with the deadline `at` seconds from a fixed point; the answer goes
  // to answers_[name]: the value, or the error's text.
  void join(Reads& reads, const std::string& name, const std::string& key, int at) {
    reads.Join(key, t0_ + std::chrono::seconds(at), *reactor_, [this, name](const Result<int>& v) {
      answers_[name] = v ? std::to_string(*v) : "error: " + v.error().Message();
    });
  }

  static Reads::Found found(std::vector<std::pair<std::string, int>> values) { return values; }

  const Context::TimePoint t0_ = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const std::shared_ptr<testing::PollReactor> reactor_ = testing::PollReactor::Start();
  std::vector<Asked> asked_;
  std::map<std::string, std::string> answers_;
};

// A caller whose key the running read covers rides it; the others wait and
// share the next read, which starts when the running one ends, with their
// keys once each, ascending, under the earliest of their deadlines. Each
// caller gets its own key's value, "no rows" for a key the read did not
// find, or the read's error.
TEST_F(SharedReadsTest, CallersThatComeDuringAReadShareTheNext) {
  Reads reads(recorder(), Reads::Sharing::kRunning);
  join(reads, "a1", "a", 5);
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].keys, std::vector<std::string>{"a"});
  EXPECT_EQ(asked_[0].deadline, t0_ + std::chrono::seconds(5));
  join(reads, "a2", "a", 1);
  join(reads, "c1", "c", 9);
  join(reads, "b1", "b", 7);
  join(reads, "b2", "b", 3);
  EXPECT_EQ(asked_.size(), 1u) << "one read at a time";

  asked_[0].finish(found({{"a", 1}}));
  EXPECT_EQ(answers_, (std::map<std::string, std::string>{{"a1", "1"}, {"a2", "1"}}));
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[1].keys, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(asked_[1].deadline, t0_ + std::chrono::seconds(3));

  join(reads, "b3", "b", 2);  // covered by the running read
  join(reads, "a3", "a", 4);  // not covered: the next one
  asked_[1].finish(found({{"b", 2}}));
  EXPECT_EQ(answers_["b1"], "2");
  EXPECT_EQ(answers_["b2"], "2");
  EXPECT_EQ(answers_["b3"], "2");
  EXPECT_EQ(answers_["c1"], "error: no rows in result set");
  EXPECT_EQ(answers_.count("a3"), 0u);
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[2].keys, std::vector<std::string>{"a"});
  EXPECT_EQ(asked_[2].deadline, t0_ + std::chrono::seconds(4));

  asked_[2].finish(Fail(Error("store down", ErrorKind::kUnavailable)));
  EXPECT_EQ(answers_["a3"], "error: store down");
  EXPECT_EQ(asked_.size(), 3u) << "nobody waits: no read";
  join(reads, "a4", "a", 1);
  ASSERT_EQ(asked_.size(), 4u) << "a quiet spell's first caller starts a read at once";
  asked_[3].finish(found({{"a", 4}, {"b", 5}}));
  EXPECT_EQ(answers_["a4"], "4");
}

// While the same keys are asked for again and again (more callers than keys
// in a read) and no one waits, the keys are read again at once, under a
// deadline as far off as the last read's was: the callers that come meanwhile
// ride that read. Callers of distinct keys, or a failed read, start nothing.
TEST_F(SharedReadsTest, RepeatedKeysAreReadAheadOfTheirCallers) {
  Reads reads(recorder(), Reads::Sharing::kRunning);
  join(reads, "a1", "a", 5);
  join(reads, "a2", "a", 5);
  asked_[0].finish(found({{"a", 1}}));
  ASSERT_EQ(asked_.size(), 2u) << "read again at once";
  EXPECT_EQ(asked_[1].keys, std::vector<std::string>{"a"});
  ASSERT_TRUE(asked_[1].deadline.has_value());
  EXPECT_GE(*asked_[1].deadline, t0_ + std::chrono::seconds(5));
  join(reads, "a3", "a", 9);
  EXPECT_EQ(asked_.size(), 2u) << "it rides the read ahead";
  asked_[1].finish(found({{"a", 2}}));
  EXPECT_EQ(answers_["a3"], "2");
  EXPECT_EQ(asked_.size(), 2u) << "one caller of one key: no more";

  join(reads, "b", "b", 1);
  join(reads, "c", "c", 1);  // waits: b's read does not cover it
  asked_[2].finish(found({{"b", 3}}));
  ASSERT_EQ(asked_.size(), 4u);
  join(reads, "c2", "c", 1);
  join(reads, "c3", "c", 1);
  asked_[3].finish(Fail(Error("store down", ErrorKind::kUnavailable)));
  EXPECT_EQ(answers_["c3"], "error: store down");
  EXPECT_EQ(asked_.size(), 4u) << "a failed read is not read again";
}

// A read that ends within the call that started it (a store that refuses at
// once) answers its caller there, and the next caller starts a new one.
TEST_F(SharedReadsTest, AReadThatEndsAtOnceAnswersItsCaller) {
  int reads_asked = 0;
  Reads reads([&](const Context&, std::vector<std::string>, Reactor&, Reads::Finish finish) {
    ++reads_asked;
    finish(Fail(Error("refused", ErrorKind::kUnavailable)));
  });
  join(reads, "first", "a", 1);
  join(reads, "second", "a", 1);
  EXPECT_EQ(reads_asked, 2);
  EXPECT_EQ(answers_["first"], "error: refused");
  EXPECT_EQ(answers_["second"], "error: refused");
}

// When the reads go, the callers waiting for the next read are answered at
// once; those riding the running read get its answer, and nothing more is
// read.
TEST_F(SharedReadsTest, GoingAwayAnswersTheWaitingAndLetsTheRunningEnd) {
  Reads::Finish running;
  {
    Reads reads(recorder(), Reads::Sharing::kRunning);
    join(reads, "riding", "a", 1);
    join(reads, "waiting", "b", 1);
    ASSERT_EQ(asked_.size(), 1u);
    running = std::move(asked_[0].finish);
  }
  EXPECT_EQ(answers_, (std::map<std::string, std::string>{{"waiting", "error: shutting down"}}));
  running(found({{"a", 7}}));
  EXPECT_EQ(answers_["riding"], "7");
  EXPECT_EQ(asked_.size(), 1u);
}

// Without sharing the running read, every caller waits for a read that
// starts after it asked, even one whose key the running read covers (its row
// may have changed since that read began); the waiting still share the next
// read, and the same key asked for again is not read ahead.
TEST_F(SharedReadsTest, FreshReadsStartAfterTheirCallersAsked) {
  Reads reads(recorder());
  join(reads, "a1", "a", 5);
  join(reads, "a2", "a", 5);
  join(reads, "b1", "b", 5);
  ASSERT_EQ(asked_.size(), 1u);
  asked_[0].finish(found({{"a", 1}}));
  EXPECT_EQ(answers_, (std::map<std::string, std::string>{{"a1", "1"}}));
  ASSERT_EQ(asked_.size(), 2u);
  EXPECT_EQ(asked_[1].keys, (std::vector<std::string>{"a", "b"}));
  asked_[1].finish(found({{"a", 2}, {"b", 3}}));
  EXPECT_EQ(answers_["a2"], "2") << "the value after the change";
  EXPECT_EQ(answers_["b1"], "3");
  EXPECT_EQ(asked_.size(), 2u) << "nobody waits: no read";
}

// With two reads allowed at once, a caller that finds one running starts
// the second at once; later callers wait for whichever ends first, and each
// caller is answered by its own read, never by one that began before it asked.
TEST_F(SharedReadsTest, TwoAtOnceStartTheSecondAtOnce) {
  Reads reads(recorder(), Reads::Sharing::kNext, 2);
  join(reads, "a1", "a", 5);
  join(reads, "b1", "b", 4);
  ASSERT_EQ(asked_.size(), 2u) << "the second read starts while the first runs";
  EXPECT_EQ(asked_[1].keys, std::vector<std::string>{"b"});
  join(reads, "c1", "c", 3);
  join(reads, "a2", "a", 6);
  EXPECT_EQ(asked_.size(), 2u) << "no third while two run";

  asked_[1].finish(found({{"b", 2}}));
  EXPECT_EQ(answers_, (std::map<std::string, std::string>{{"b1", "2"}}));
  ASSERT_EQ(asked_.size(), 3u);
  EXPECT_EQ(asked_[2].keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(asked_[2].deadline, t0_ + std::chrono::seconds(3));

  asked_[0].finish(found({{"a", 1}}));
  EXPECT_EQ(answers_["a1"], "1");
  EXPECT_EQ(answers_.count("a2"), 0u) << "a2 asked after the first read began";
  EXPECT_EQ(asked_.size(), 3u) << "nobody waits: no read";
  join(reads, "d1", "d", 1);
  ASSERT_EQ(asked_.size(), 4u) << "one runs: d starts its own";
  asked_[2].finish(found({{"a", 9}, {"c", 3}}));
  asked_[3].finish(found({{"d", 4}}));
  EXPECT_EQ(answers_["a2"], "9");
  EXPECT_EQ(answers_["c1"], "3");
  EXPECT_EQ(answers_["d1"], "4");
  EXPECT_EQ(asked_.size(), 4u);
}

}  // namespace
}  // namespace pellomar
