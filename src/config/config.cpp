#include "config/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "common/file.h"
#include "common/json_read.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/path.h"
#include "common/strings.h"
#include "pellomar/build_info.h"
#include "platform/home.h"

namespace pellomar::config {

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Saves within the process are serialised so the file always holds one whole
// record, the last one saved.
Mutex g_save_mu;

// Reads keys into a record and notes, by path, each one of the wrong type.
class KeyReader {
 public:
  KeyReader(const nlohmann::json& obj, std::string prefix, std::vector<std::string>* dropped)
      : obj_(obj), prefix_(std::move(prefix)), dropped_(dropped) {}
  void String(std::string_view key, std::string* out) { note(key, jsonread::GetString(obj_, key, out)); }
  void Bool(std::string_view key, bool* out) { note(key, jsonread::GetBool(obj_, key, out)); }
  void Int(std::string_view key, int* out) { note(key, jsonread::GetInt(obj_, key, out)); }
  void Double(std::string_view key, double* out) { note(key, jsonread::GetDouble(obj_, key, out)); }
  void StringMap(std::string_view key, std::map<std::string, std::string>* out) {
    note(key, jsonread::GetStringMap(obj_, key, out));
  }
  void IntList(std::string_view key, std::vector<int>* out) { note(key, jsonread::GetIntList(obj_, key, out)); }
  // The key's value when it is an object; anything else but absence is dropped.
  const nlohmann::json* Object(std::string_view key) {
    const nlohmann::json* v = nullptr;
    if (jsonread::GetValue(obj_, key, &v) != jsonread::Field::kOk) return nullptr;
    if (v->is_object()) return v;
    Drop(key);
    return nullptr;
  }
  std::string PathOf(std::string_view key) const { return prefix_ + std::string(key); }
  void Drop(std::string_view key) { dropped_->push_back(PathOf(key)); }

 private:
  void note(std::string_view key, jsonread::Field f) {
    if (f == jsonread::Field::kWrongType) Drop(key);
  }
  const nlohmann::json& obj_;
  std::string prefix_;
  std::vector<std::string>* dropped_;
};

ProjectBudget decodeBudget(const nlohmann::json& j, std::string prefix, std::vector<std::string>* dropped) {
  ProjectBudget b;
  KeyReader r(j, std::move(prefix), dropped);
  r.Double("monthlyCapUSD", &b.MonthlyCapUSD);
  r.Double("dailyCapUSD", &b.DailyCapUSD);
  r.Double("pellomarCapUSD", &b.PellomarCapUSD);
  r.IntList("alertThresholds", &b.AlertThresholds);
  return b;
}

std::string filePath(const std::string& dir) { return path::Join({dir, "config.json"}); }

// The file as it is before a save: its text (none when missing) and record.
struct Current {
  std::optional<std::string> text;
  Decoded decoded;
};

// A missing file is an empty record; a file that exists but cannot be read
// (no permission, a FIFO, a device, too large) is an error, never "empty".
Result<Current> readCurrent(const std::string& target) {
  auto text = file::ReadAll(target, kMaxFileSize);
  if (!text) {
    if (Is(text.error(), ErrorKind::kNotFound)) return Current{};
    return Fail(text.error());
  }
  Current cur;
  cur.decoded = DecodeWithLosses(*text);
  cur.text = std::move(*text);
  return cur;
}

// Keeps `text` as config.json.bak, else as the first free config.json.bak.N;
// a backup that already holds this very text is enough. Returns its path.
Result<std::string> keepBackup(const std::string& target, const std::string& text) {
  constexpr int kMaxBackups = 1000;
  for (int n = 0; n < kMaxBackups; ++n) {
    std::string name = target + ".bak" + (n == 0 ? "" : "." + std::to_string(n));
    auto held = file::ReadAll(name, kMaxFileSize);
    if (held && *held == text) return name;
    if (held || !Is(held.error(), ErrorKind::kNotFound)) continue;  // another text: never overwritten
    if (auto st = file::WriteAtomic(name, text, kFileMode); !st) return Fail(st.error());
    return name;
  }
  return Fail(Error("keeping " + target + ": " + std::to_string(kMaxBackups) + " backups exist already"));
}

// Replaces the file with the record, keeping first what the record could not
// take from it. The caller holds the settings lock.
Status replace(const std::string& target, const Current& old, const Config& cfg) REQUIRES(g_save_mu) {
  auto text = Encode(cfg);
  if (!text) return Fail(Wrap("encoding config", text.error()));
  if (old.text && old.decoded.Lossy()) {
    auto kept = keepBackup(target, *old.text);
    if (!kept) return Fail(Wrap("keeping undecodable config", kept.error()));
    // Key names only: the values may hold the sync key.
    const Decoded& d = old.decoded;
    log::Warn("settings file held values that could not be read; kept a copy", {{"file", target},
                                                                                {"backup", *kept},
                                                                                {"dropped_keys", Join(d.dropped, ",")},
                                                                                {"not_an_object", d.not_an_object},
                                                                                {"invalid_utf8", d.invalid_utf8}});
  }
  if (auto st = file::WriteAtomic(target, *text, kFileMode); !st) {
    return Fail(Wrap("writing config", st.error()));
  }
  return {};
}

// An exclusive flock on config.json.lock, released when the holder goes.
class DirLock {
 public:
  static Result<DirLock> Take(const std::string& dir) {
    std::string name = path::Join({dir, "config.json.lock"});
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return Fail(file::ErrnoError("open " + name, errno));
    DirLock held(fd);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(file::ErrnoError("lock " + name, errno));
    }
    return held;
  }
  DirLock(DirLock&& o) noexcept = default;
  DirLock& operator=(DirLock&&) = delete;
  DirLock(const DirLock&) = delete;

 private:
  explicit DirLock(int fd) : fd_(fd) {}
  file::UniqueFd fd_;
};

// Runs `step` on the file as it is, holding both the in-process and the
// cross-process lock from the read to the write.
Status underLock(const std::string& dir, const std::function<Status(const std::string&, const Current&)>& step)
    EXCLUDES(g_save_mu) {
  // A relative folder would mean writing settings wherever we happen to run.
  if (!path::IsAbs(dir)) return Fail("saving config: no home folder");
  MutexLock in_process(g_save_mu);
  if (auto st = file::MakeDirs(dir, kDirMode); !st) {
    return Fail(Wrap("settings folder could not be made", st.error()));
  }
  // MakeDirs accepts an existing name of any kind.
  if (!path::IsDir(dir)) return Fail(Error("settings folder could not be made: " + dir + " is not a folder"));
  auto held = DirLock::Take(dir);
  if (!held) return Fail(Wrap("locking settings", held.error()));
  std::string target = filePath(dir);
  auto cur = readCurrent(target);
  if (!cur) return Fail(Wrap("settings file exists but cannot be read", cur.error()));
  return step(target, *cur);
}

}  // namespace

void Config::Defaults() {
  if (SyncServer.empty()) SyncServer = build::kPublicBaseURL;
  if (Port == 0) Port = 8089;
  if (Plan.empty()) Plan = "max";
  if (Providers.empty()) Providers = "auto";
}

std::string Dir() {
  std::string home = platform::HomeDir();
  if (home.empty()) return ".pellomar";
  return path::Join({home, ".pellomar"});
}

std::string Path() { return filePath(Dir()); }

Result<std::string> Encode(const Config& c) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  if (!c.SyncKey.empty()) w.Field("syncKey", c.SyncKey);
  if (!c.SyncServer.empty()) w.Field("syncServer", c.SyncServer);
  if (c.Port != 0) w.Field("port", c.Port);
  if (!c.Plan.empty()) w.Field("plan", c.Plan);
  if (c.PlanCost != 0) w.Field("planCost", c.PlanCost);
  if (!c.Providers.empty()) w.Field("providers", c.Providers);
  if (!c.ProviderPlans.empty()) {
    w.Key("providerPlans").BeginObject();
    for (const auto& [k, v] : c.ProviderPlans) w.Field(k, v);
    w.EndObject();
  }
  if (c.TeamSync) w.Field("teamSync", true);
  if (!c.TeamCode.empty()) w.Field("teamCode", c.TeamCode);
  if (!c.ProjectBudgets.empty()) {
    w.Key("projectBudgets").BeginObject();
    for (const auto& [k, b] : c.ProjectBudgets) {
      w.Key(k);
      WriteJson(w, b);
    }
    w.EndObject();
  }
  w.Key("notifications");
  WriteJson(w, c.Notifications);
  w.EndObject();
  return w.Finish();
}

void WriteJson(JsonWriter& w, const ProjectBudget& b) {
  w.BeginObject();
  if (b.MonthlyCapUSD != 0) w.Field("monthlyCapUSD", b.MonthlyCapUSD);
  if (b.DailyCapUSD != 0) w.Field("dailyCapUSD", b.DailyCapUSD);
  if (b.PellomarCapUSD != 0) w.Field("pellomarCapUSD", b.PellomarCapUSD);
  if (!b.AlertThresholds.empty()) {
    w.Key("alertThresholds").BeginArray();
    for (int t : b.AlertThresholds) w.Int(t);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const NotificationConfig& n) {
  w.BeginObject();
  if (n.Enabled) w.Field("enabled", true);
  if (n.BudgetAlerts) w.Field("budgetAlerts", true);
  if (n.OptimizationAlerts) w.Field("optimizationAlerts", true);
  if (n.DailySummary) w.Field("dailySummary", true);
  w.EndObject();
}

Decoded DecodeWithLosses(std::string_view text) {
  Decoded d;
  // One stray byte must not cost every setting: read it as the tools do.
  std::string repaired;
  if (!ValidUTF8(text)) {
    d.invalid_utf8 = true;
    repaired = SanitizeUTF8(text);
    text = repaired;
  }
  auto doc = jsonread::Parse(text);
  if (!doc || !doc->is_object()) {
    d.not_an_object = true;
    return d;
  }
  Config& c = d.config;
  KeyReader r(*doc, "", &d.dropped);
  r.String("syncKey", &c.SyncKey);
  r.String("syncServer", &c.SyncServer);
  r.Int("port", &c.Port);
  r.String("plan", &c.Plan);
  r.Double("planCost", &c.PlanCost);
  r.String("providers", &c.Providers);
  r.StringMap("providerPlans", &c.ProviderPlans);
  r.Bool("teamSync", &c.TeamSync);
  r.String("teamCode", &c.TeamCode);
  if (const nlohmann::json* v = r.Object("projectBudgets")) {
    for (const auto& [name, b] : v->items()) {
      std::string at = r.PathOf("projectBudgets") + "." + name;
      if (b.is_object()) {
        c.ProjectBudgets[name] = decodeBudget(b, at + ".", &d.dropped);
      } else if (!b.is_null()) {
        d.dropped.push_back(at);
      }
    }
  }
  if (const nlohmann::json* v = r.Object("notifications")) {
    KeyReader n(*v, "notifications.", &d.dropped);
    n.Bool("enabled", &c.Notifications.Enabled);
    n.Bool("budgetAlerts", &c.Notifications.BudgetAlerts);
    n.Bool("optimizationAlerts", &c.Notifications.OptimizationAlerts);
    n.Bool("dailySummary", &c.Notifications.DailySummary);
  }
  return d;
}

Config Decode(std::string_view text) { return DecodeWithLosses(text).config; }

Config LoadFrom(const std::string& dir) {
  std::string target = filePath(dir);
  auto cur = readCurrent(target);
  if (!cur) {
    log::Warn("settings file not read; running on defaults", {{"file", target}, {"error", cur.error()}});
    return Config{};
  }
  return std::move(cur->decoded.config);
}

Config Load() { return LoadFrom(Dir()); }

Status SaveTo(const std::string& dir, const Config& cfg) {
  return underLock(dir, [&](const std::string& target, const Current& old)
                            REQUIRES(g_save_mu) { return replace(target, old, cfg); });
}

Status UpdateIn(const std::string& dir, const std::function<Status(Config&)>& change) {
  return underLock(dir, [&](const std::string& target, const Current& old) REQUIRES(g_save_mu) -> Status {
    Config c = old.decoded.config;
    if (auto st = change(c); !st) return st;
    return replace(target, old, c);
  });
}

Status Save(const Config& cfg) { return SaveTo(Dir(), cfg); }

Status Update(const std::function<Status(Config&)>& change) { return UpdateIn(Dir(), change); }

}  // namespace pellomar::config
