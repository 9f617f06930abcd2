#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/file.h"
#include "pellomar/build_info.h"

namespace pellomar::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (fs::temp_directory_path() / "pellomar-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(root_.data()), nullptr);
    dir_ = root_ + "/.pellomar";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string read(const std::string& name) { return *file::ReadAll(dir_ + "/" + name); }
  void write(const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/config.json") << content;
  }
  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  std::string root_, dir_;
};

TEST_F(ConfigTest, MissingFileLoadsEmptyAndDefaultsFill) {
  Config c = LoadFrom(dir_);
  EXPECT_EQ(c, Config{});
  c.Defaults();
  EXPECT_EQ(c.Port, 8089);
  EXPECT_EQ(c.Plan, "max");
  EXPECT_EQ(c.Providers, "auto");
  EXPECT_EQ(c.SyncServer, build::kPublicBaseURL);
  EXPECT_TRUE(std::string(build::kPublicBaseURL).find(".example") != std::string::npos);

  Config set;
  set.Plan = "pro";
  set.Port = 9000;
  set.Defaults();
  EXPECT_EQ(set.Plan, "pro");
  EXPECT_EQ(set.Port, 9000);
}

TEST_F(ConfigTest, DecodingIsLenient) {
  struct Case {
    std::string content;
    Config want;
  };
  Config typed;
  typed.Plan = "pro";
  typed.TeamSync = true;
  typed.ProviderPlans = {{"cursor", "pro"}};
  Config budgets;
  budgets.ProjectBudgets["app"] = ProjectBudget{100, 0, 0, {50, 90}};
  const Case cases[] = {
      {"not json", Config{}},
      {"[1,2]", Config{}},
      {R"({"port":"8089","plan":"pro","teamSync":true,"providerPlans":{"cursor":"pro"},"unknown":1})", typed},
      {R"({"projectBudgets":{"app":{"monthlyCapUSD":100,"alertThresholds":[50,90]}},"notifications":null})", budgets},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(LoadFrom(dir_), c.want) << c.content;
  }
}

TEST_F(ConfigTest, SaveWritesTheFileFormat) {
  Config c;
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json"), "{\n  \"notifications\": {}\n}");

  c.SyncKey = "k";
  c.Port = 8089;
  c.Plan = "max";
  c.PlanCost = 12.5;
  c.ProviderPlans = {{"z", "1"}, {"a", "2"}};
  c.TeamSync = true;
  c.ProjectBudgets["web"] = ProjectBudget{50, 0, 0, {}};
  c.Notifications.Enabled = true;
  c.Notifications.DailySummary = true;
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json"),
            "{\n"
            "  \"syncKey\": \"k\",\n"
            "  \"port\": 8089,\n"
            "  \"plan\": \"max\",\n"
            "  \"planCost\": 12.5,\n"
            "  \"providerPlans\": {\n"
            "    \"a\": \"2\",\n"
            "    \"z\": \"1\"\n"
            "  },\n"
            "  \"teamSync\": true,\n"
            "  \"projectBudgets\": {\n"
            "    \"web\": {\n"
            "      \"monthlyCapUSD\": 50\n"
            "    }\n"
            "  },\n"
            "  \"notifications\": {\n"
            "    \"enabled\": true,\n"
            "    \"dailySummary\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(LoadFrom(dir_), c);
}

TEST_F(ConfigTest, SaveIsPrivateAndAtomic) {
  ASSERT_TRUE(SaveTo(dir_, Config{}));
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ + "/config.json"), 0600u);
  ::chmod((dir_ + "/config.json").c_str(), 0644);
  Config c;
  c.SyncKey = "secret";
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(mode(dir_ + "/config.json"), 0600u) << "a wider mode is narrowed on save";
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left";
}

TEST_F(ConfigTest, UndecodableFileIsKeptBeforeTheFirstSave) {
  write("{broken");
  Config c = LoadFrom(dir_);
  c.Plan = "pro";
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json.bak"), "{broken");
  EXPECT_EQ(mode(dir_ + "/config.json.bak"), 0600u);
  c.Plan = "team";
  ASSERT_TRUE(SaveTo(dir_, c));
  EXPECT_EQ(read("config.json.bak"), "{broken") << "a good file is not copied over the backup";
}

TEST_F(ConfigTest, RelativeFolderIsRefused) {
  EXPECT_FALSE(SaveTo(".pellomar", Config{}));
}

TEST_F(ConfigTest, ConcurrentSavesLeaveOneWholeRecord) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] {
      Config c;
      c.Plan = "plan-" + std::to_string(i);
      c.ProviderPlans["x"] = std::string(1000, 'a' + static_cast<char>(i));
      for (int k = 0; k < 10; ++k) EXPECT_TRUE(SaveTo(dir_, c));
    });
  }
  threads.clear();
  Config got = LoadFrom(dir_);
  ASSERT_EQ(got.Plan.rfind("plan-", 0), 0u);
  int i = got.Plan.back() - '0';
  EXPECT_EQ(got.ProviderPlans["x"], std::string(1000, 'a' + static_cast<char>(i)));
}

TEST_F(ConfigTest, DirFallsBackToTheAccountHome) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(Dir(), root_ + "/.pellomar");
  EXPECT_EQ(Path(), root_ + "/.pellomar/config.json");
  ::unsetenv("HOME");
  EXPECT_TRUE(Dir().starts_with("/")) << "the password database gives the home: " << Dir();
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace pellomar::config
