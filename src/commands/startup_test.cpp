/*
 * Checks the start-up decisions as functions of a settings object and a map of variables, mostly
 * through tables of cases, so no dashboard has to be started. ReadModes is the shared step: its
 * result feeds the listen host, worker count and banner tests, and kModesCases also holds the
 * allocator's separate rule to the same answers. Errors are checked by kind and, for the pool
 * sizes, by the text that names the setting.
 */
#include "commands/startup.h"

#include <gtest/gtest.h>

#include "common/allocator_choice.h"
#include "common/testing/status.h"
#include "pellomar/build_info.h"

namespace pellomar::commands {
namespace {

// Takes the map by value, so a case's own map stays intact and can be passed twice, as the listen
// host test does.
Environment envOf(std::map<std::string, std::string, std::less<>> vars) { return Environment{.vars = std::move(vars)}; }

TEST(Startup, Port) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    int configured;
    int port;  // 0: an error
  };
  // Text that is no number and text out of range part ways here. "80x" stops parsing at the x,
  // counts as 0 and gives 8089, not the configured 9000. "70000" and "-5" do parse, are not 0 and
  // fall outside 1 to 65535, so they are errors. The configured port passes the same range check.
  const Case cases[] = {
      {"unset, nothing configured", {}, 0, 8089},
      {"unset, configured", {}, 9000, 9000},
      {"overrides the settings", {{"PORT", "9100"}}, 9000, 9100},
      {"empty is unset", {{"PORT", ""}}, 9000, 9000},
      {"not a number", {{"PORT", "abc"}}, 9000, 8089},
      {"zero", {{"PORT", "0"}}, 9000, 8089},
      {"trailing text", {{"PORT", "80x"}}, 9000, 8089},
      {"above the port range", {{"PORT", "70000"}}, 9000, 0},
      {"negative", {{"PORT", "-5"}}, 9000, 0},
      {"configured beyond the range", {}, 70000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    cfg.Port = c.configured;
    Result<int> port = DashboardPort(envOf(c.vars), cfg);
    // 0 is free to mark an error because DashboardPort turns a 0 into 8089 and never returns it.
    if (c.port == 0) {
      ASSERT_FALSE(port.has_value());
      EXPECT_TRUE(Is(port.error(), ErrorKind::kInvalidInput));
    } else {
      ASSERT_OK(port);
      EXPECT_EQ(*port, c.port);
    }
  }
}

TEST(Startup, PoolSizes) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> vars;
    // 0 can stand for an error since connCount refuses anything below 1.
    int max, min;  // 0: an error naming `names`
    const char* names = "";
    bool transaction_pooler = false;
  };
  // A default minimum yields to the maximum, a minimum that is set does not: max "2" alone gives
  // min(4, 2) = 2, while min "21" alone is above the default 20 and fails. The parser is
  // std::from_chars, which takes no leading space and no plus sign, so " 8" and "+5" are refused,
  // though PORT accepts a plus. "2.5" leaves text over and "99999999999" overflows an int.
  const Case cases[] = {
      {"unset", {}, 20, 4},
      {"empty is unset", {{"PELLOMAR_DB_MAX_CONNS", ""}, {"PELLOMAR_DB_MIN_CONNS", ""}}, 20, 4},
      {"both set", {{"PELLOMAR_DB_MAX_CONNS", "8"}, {"PELLOMAR_DB_MIN_CONNS", "2"}}, 8, 2},
      {"min equal to max", {{"PELLOMAR_DB_MAX_CONNS", "3"}, {"PELLOMAR_DB_MIN_CONNS", "3"}}, 3, 3},
      {"a max below the default min", {{"PELLOMAR_DB_MAX_CONNS", "2"}}, 2, 2},
      {"min alone", {{"PELLOMAR_DB_MIN_CONNS", "1"}}, 20, 1},
      {"one each", {{"PELLOMAR_DB_MAX_CONNS", "1"}, {"PELLOMAR_DB_MIN_CONNS", "1"}}, 1, 1},
      {"max zero", {{"PELLOMAR_DB_MAX_CONNS", "0"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"min zero", {{"PELLOMAR_DB_MIN_CONNS", "0"}}, 0, 0, "PELLOMAR_DB_MIN_CONNS"},
      {"negative", {{"PELLOMAR_DB_MAX_CONNS", "-5"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"a sign", {{"PELLOMAR_DB_MAX_CONNS", "+5"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"a fraction", {{"PELLOMAR_DB_MAX_CONNS", "2.5"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"words", {{"PELLOMAR_DB_MIN_CONNS", "four"}}, 0, 0, "PELLOMAR_DB_MIN_CONNS"},
      {"spaces", {{"PELLOMAR_DB_MAX_CONNS", " 8"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"beyond an int", {{"PELLOMAR_DB_MAX_CONNS", "99999999999"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS"},
      {"min above max",
       {{"PELLOMAR_DB_MAX_CONNS", "4"}, {"PELLOMAR_DB_MIN_CONNS", "5"}},
       0,
       0,
       "PELLOMAR_DB_MIN_CONNS (5) is above PELLOMAR_DB_MAX_CONNS (4)"},
      {"min above the default max", {{"PELLOMAR_DB_MIN_CONNS", "21"}}, 0, 0, "PELLOMAR_DB_MAX_CONNS (20)"},
      {"a transaction pooler", {{"PELLOMAR_DB_POOLER", "transaction"}}, 20, 4, "", true},
      {"a session pooler", {{"PELLOMAR_DB_POOLER", "session"}}, 20, 4},
      {"another pooler mode", {{"PELLOMAR_DB_POOLER", "statement"}}, 0, 0, "PELLOMAR_DB_POOLER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = PoolSizes(envOf(c.vars));
    if (c.max == 0) {
      ASSERT_FALSE(pool.has_value());
      EXPECT_TRUE(Is(pool.error(), ErrorKind::kInvalidInput));
      // Every refusal has the same kind, so only the message tells whether the right setting was
      // blamed.
      EXPECT_NE(pool.error().Message().find(c.names), std::string::npos) << pool.error().Message();
    } else {
      ASSERT_OK(pool);
      EXPECT_EQ(pool->max_conns, c.max);
      EXPECT_EQ(pool->min_conns, c.min);
      EXPECT_EQ(pool->transaction_pooler, c.transaction_pooler);
    }
  }
}

// Environments and the modes they start.
struct ModesCase {
  std::map<std::string, std::string, std::less<>> vars;
  bool cloud, dev, local;
  const char* name;
};
// Cloud needs both variables non-empty, and dev needs exactly "true". Local follows from the two
// as "not cloud, or dev", so the row with all three variables properly set is the only one where
// all three flags hold. A new rule in ReadModes needs its rows here, where both tests below pick
// them up.
const ModesCase kModesCases[] = {
    {{}, false, false, true, "local"},
    {{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", ""}}, false, false, true, "local"},
    {{{"DATABASE_URL", ""}, {"JWT_SECRET", "s"}}, false, false, true, "local"},
    {{{"DATABASE_URL", "postgres://x"}}, false, false, true, "local"},
    {{{"JWT_SECRET", "s"}}, false, false, true, "local"},
    {{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", "s"}}, true, false, false, "cloud"},
    {{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", "s"}, {"PELLOMAR_DEV", "true"}}, true, true, true, "dev"},
    {{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", "s"}, {"PELLOMAR_DEV", "TRUE"}}, true, false, false, "cloud"},
    {{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", "s"}, {"PELLOMAR_DEV", ""}}, true, false, false, "cloud"},
    {{{"PELLOMAR_DEV", "true"}}, false, true, true, "dev"},
    {{{"PELLOMAR_DEV", "TRUE"}}, false, false, true, "local"},
    {{{"PELLOMAR_DEV", "1"}}, false, false, true, "local"},
};

TEST(Startup, SyncKeyAndModes) {
  config::Config cfg;
  cfg.SyncKey = "from-settings";
  EXPECT_EQ(SyncKey(envOf({}), cfg), "from-settings");
  // An empty variable must not blank out a key that the settings supply.
  EXPECT_EQ(SyncKey(envOf({{"PELLOMAR_SYNC_KEY", ""}}), cfg), "from-settings");
  EXPECT_EQ(SyncKey(envOf({{"PELLOMAR_SYNC_KEY", "from-env"}}), cfg), "from-env");

  for (const ModesCase& c : kModesCases) {
    Modes m = ReadModes(envOf(c.vars));
    EXPECT_EQ(m.cloud, c.cloud) << c.name;
    EXPECT_EQ(m.dev, c.dev) << c.name;
    EXPECT_EQ(m.local, c.local) << c.name;
    // Name asks for dev before cloud, so the row with every flag on is called "dev".
    EXPECT_EQ(m.Name(), c.name);
  }
}

// The allocator chooses its settings from the raw environment before main
// runs; its rule for the team service alone must be the modes' own.
TEST(Startup, TheAllocatorsServiceRuleIsTheModes) {
  for (const ModesCase& c : kModesCases) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : c.vars) entries.push_back(name + "=" + value);
    // It also keeps the list non-empty for the row without variables, which the front() call in
    // the failure message relies on.
    entries.emplace_back("HOME=/home/someone");  // and variables of no concern
    // Pointers are taken only once entries is complete. A later push_back could reallocate the
    // vector and move its strings, and short strings keep their text inside the object, so earlier
    // pointers would dangle. The null at the end marks the end of the list, as in the environment
    // block the system hands to a program.
    std::vector<char*> envp;
    for (std::string& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    const Modes m = ReadModes(envOf(c.vars));
    // Since local is "not cloud, or dev", this condition comes down to cloud without dev, true for
    // the three rows named "cloud".
    EXPECT_EQ(allocator::ServesTeamsAlone(envp.data()), m.cloud && !m.local) << c.name << " " << entries.front();
  }
}

// The local face alone sizes its own handler pool; with the cloud face (the
// team service, or dev mode's two faces) the server's rule stands.
TEST(Startup, EachFaceItsOwnWorkerPool) {
  // The cases below hold pointers to these maps, so the maps must outlive the table.
  const std::map<std::string, std::string, std::less<>> local{}, cloud{{"DATABASE_URL", "postgres://x"},
                                                                      {"JWT_SECRET", "s"}},
      dev{{"DATABASE_URL", "postgres://x"}, {"JWT_SECRET", "s"}, {"PELLOMAR_DEV", "true"}};
  struct Case {
    const char* name;
    const std::map<std::string, std::string, std::less<>>* vars;
    unsigned cores;
    int want;
  };
  // Local takes the larger of 4 and the core count: 16 cores give 16, while 2 cores and 1 core
  // give 4. Dev has the local face on as well, yet gives 0, because WorkerThreads looks at cloud
  // alone.
  const Case cases[] = {
      {"local, 16 cores", &local, 16, 16}, {"local, 2 cores", &local, 2, 4}, {"local, 1 core", &local, 1, 4},
      {"cloud, 16 cores", &cloud, 16, 0},  {"dev, 16 cores", &dev, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkerThreads(ReadModes(envOf(*c.vars)), c.cores), c.want);
  }
}

TEST(Startup, TheLocalFaceListensOnLoopbackWhateverTheEnvironmentSays) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    const char* want;
  };
  // The fourth row is the telling one: cloud is on, but dev turns local on too, and local decides.
  // Only the last two rows run cloud alone, where the variable is passed through as it stands,
  // empty when unset.
  const Case cases[] = {
      {{}, "127.0.0.1"},
      {{{"PELLOMAR_LISTEN_HOST", "0.0.0.0"}}, "127.0.0.1"},
      {{{"PELLOMAR_LISTEN_HOST", "0.0.0.0"}, {"PELLOMAR_DEV", "true"}}, "127.0.0.1"},
      {{{"PELLOMAR_LISTEN_HOST", "0.0.0.0"}, {"DATABASE_URL", "d"}, {"JWT_SECRET", "s"}, {"PELLOMAR_DEV", "true"}},
       "127.0.0.1"},
      {{{"DATABASE_URL", "d"}, {"JWT_SECRET", "s"}}, ""},
      {{{"PELLOMAR_LISTEN_HOST", "10.0.0.5"}, {"DATABASE_URL", "d"}, {"JWT_SECRET", "s"}}, "10.0.0.5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListenHost(envOf(c.vars), ReadModes(envOf(c.vars))), c.want);
  }
}

TEST(Startup, PlanCostAndURLs) {
  struct Case {
    const char* plan;
    double cost;
    double want;
  };
  // A cost of 0 means "not set" and leads to the price table, while 42 is returned without a
  // lookup. Plan names match by exact case, so "MAX5X" gets 0 where "max5x" gets 100; an unknown
  // plan is 0, not an error.
  for (const Case c : {Case{"max5x", 0, 100}, Case{"max", 0, 100}, Case{"api", 0, 0}, Case{"pro", 42, 42},
                       Case{"mystery", 0, 0}, Case{"MAX5X", 0, 0}}) {
    config::Config cfg;
    cfg.Plan = c.plan;
    cfg.PlanCost = c.cost;
    EXPECT_EQ(PlanMonthlyCost(cfg), c.want) << c.plan;
  }
  EXPECT_EQ(PublicBaseURL(envOf({})), build::kPublicBaseURL);
  EXPECT_EQ(PublicBaseURL(envOf({{"CLOUD_URL", ""}})), build::kPublicBaseURL);
  EXPECT_EQ(PublicBaseURL(envOf({{"CLOUD_URL", "https://127.0.0.1:9"}})), "https://127.0.0.1:9");
  EXPECT_EQ(DashboardURL(8089), "http://localhost:8089");
}

TEST(Startup, BannerByteForByte) {
  // The version comes from the build, so a new release does not break the comparison.
  const std::string head = std::string("\n  Pellomar v") + build::kVersion + "\n  ═══════════════════\n";
  EXPECT_EQ(Banner("max", 8089, ReadModes(envOf({}))),
            head + "  Plan: max | Port: 8089\n  Mode: local (analytics only)\n  Dashboard: http://localhost:8089\n\n");
  // PELLOMAR_DEV alone is enough for the dev line, even with no database configured.
  EXPECT_EQ(Banner("pro", 9000, ReadModes(envOf({{"PELLOMAR_DEV", "true"}}))),
            head +
                "  Plan: pro | Port: 9000\n  Mode: dev (analytics + auth + teams — all local)\n"
                "  Dashboard: http://localhost:9000\n\n");
  // Banner prints the port it is given, without a range check or default, and the URL keeps ":80".
  EXPECT_EQ(Banner("team", 80, ReadModes(envOf({{"DATABASE_URL", "d"}, {"JWT_SECRET", "s"}}))),
            head + "  Plan: team | Port: 80\n  Mode: cloud (auth + teams)\n  Dashboard: http://localhost:80\n\n");
}

}  // namespace
}  // namespace pellomar::commands
