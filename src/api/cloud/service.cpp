#include "api/cloud/service.h"

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <variant>
#include <vector>

#include "api/cloud/answers.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/shared_reads.h"
#include "common/task.h"
#include "common/thread.h"

namespace pellomar::api::cloud {

namespace {

const std::vector<std::string> kPost = {"POST", "OPTIONS"};

// The health checks' pings: one at a time, shared by the checks that come
// while one runs (SharedReads), so a busy health route costs the store one
// round trip per batch. A ping under way answers for a check that comes
// while it runs: it ends after the check came. A good ping's value names
// what the database lacks of our schema, empty when it lacks nothing.
using Pings = SharedReads<std::monostate, std::string>;

// When the last good ping was asked for (a ping shared by checks counts
// from the check that asked), and whether a ping ahead of the checks runs.
// A failed ping leaves it: the next check pings again.
struct LastPing {
  std::atomic<std::chrono::steady_clock::rep> at{std::numeric_limits<std::chrono::steady_clock::rep>::min() / 2};
  std::atomic<bool> refreshing = false;

  std::chrono::steady_clock::time_point At() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at.load()));
  }
  void Passed(std::chrono::steady_clock::time_point when) {
    const auto t = when.time_since_epoch().count();
    auto seen = at.load();
    while (seen < t && !at.compare_exchange_weak(seen, t)) {
    }
  }
};

// Five seconds from the request, whatever it waited for before the ping.
constexpr auto kHealthDeadline = std::chrono::seconds(5);

// Whether the ping went well; a failure is logged, once per ping.
bool healthy(const Status& st) {
  if (!st) log::Warn("health check failed", {{"error", st.error()}});
  return st.has_value();
}

Result<std::string> healthDocument(bool healthy, std::string_view error = "database unavailable") {
  JsonWriter j;
  if (healthy) {
    j.BeginObject().Field("status", "ok").EndObject();
  } else {
    j.BeginObject().Field("error", error).Field("status", "unhealthy").EndObject();
  }
  return j.Finish();
}

void writeHealth(server::ResponseWriter& w, bool healthy) {
  // Encoded once: a busy health route writes one of the two.
  static const Result<std::string> ok = healthDocument(true), down = healthDocument(false);
  WriteCloudJSON(w, healthy ? 200 : 503, healthy ? ok : down);
}

// A store that answers the ping but lacks part of our schema is no store to
// serve from (every sign-up would fail): 503 naming what is missing.
void writeHealthOf(server::ResponseWriter& w, const Result<std::string>& missing) {
  if (missing && !missing->empty()) {
    return WriteCloudJSON(w, 503, healthDocument(false, "database schema missing: " + *missing));
  }
  writeHealth(w, missing.has_value());
}

bool good(const Result<std::string>& missing) { return missing && missing->empty(); }

// The schema's check, logged as a failed ping is; once it finds the schema
// whole it is not asked again.
Result<std::string> schemaChecked(Result<std::string> missing, std::atomic<bool>& whole) {
  if (!missing) {
    log::Warn("health check failed", {{"error", missing.error()}});
  } else if (!missing->empty()) {
    log::Warn("health check failed", {{"error", "database schema missing: " + *missing}});
  } else {
    whole = true;
  }
  return missing;
}

}  // namespace

server::HandlerFunc HandleHealthz(const db::DB* db, Duration fresh) {
  if (db == nullptr) return [](server::ResponseWriter& w, server::ServerRequest&) { writeHealth(w, true); };
  // A database never migrated answers the ping and fails every sign-up: the
  // check is good only once the schema is whole.
  auto whole = std::make_shared<std::atomic<bool>>(false);
  auto pings = std::make_shared<Pings>(
      [db, whole](const Context& ctx, std::vector<std::monostate>, Reactor& reactor, Pings::Finish finish) {
        db->PingAsync(ctx, reactor, [db, whole, ctx, &reactor, finish = std::move(finish)](const Status& st) mutable {
          if (!healthy(st)) return finish(Fail(st.error()));
          if (*whole) return finish(Pings::Found{{std::monostate{}, std::string()}});
          db->MissingSchemaAsync(ctx, reactor, [whole, finish = std::move(finish)](Result<std::string> missing) {
            auto checked = schemaChecked(std::move(missing), *whole);
            if (!checked) return finish(Fail(checked.error()));
            finish(Pings::Found{{std::monostate{}, std::move(*checked)}});
          });
        });
      },
      Pings::Sharing::kRunning);
  auto passed = std::make_shared<LastPing>();
  return [pings, passed, db, whole, fresh](server::ResponseWriter& w, server::ServerRequest& r) {
    const auto deadline = r.received + kHealthDeadline;
    const auto asked = std::chrono::steady_clock::now();
    // A check within the window of the last good ping is answered at once;
    // past half of it, one ping goes out ahead of the checks, so that a
    // busy route keeps finding a fresh one.
    const Duration since = asked - passed->At();
    if (since < fresh) {
      if (since > Duration(fresh.Nanoseconds() / 2) && r.reactor != nullptr && !passed->refreshing.exchange(true)) {
        pings->Join({}, deadline, *r.reactor, [passed, asked](const Result<std::string>& got) {
          if (good(got)) passed->Passed(asked);
          passed->refreshing = false;
        });
      }
      return writeHealth(w, true);
    }
    // On the thread that read the request, the ping is sent and read there
    // too; the answer is written by the thread that sends it, so the one
    // that ends the ping only hands each check its result.
    if (auto done = r.reactor != nullptr ? r.Defer() : nullptr) {
      return pings->Join({}, deadline, *r.reactor,
                         [done = std::move(done), passed, asked](const Result<std::string>& got) {
                           if (good(got)) passed->Passed(asked);
                           done([got](server::ResponseWriter& out) { writeHealthOf(out, got); });
                         });
    }
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    Result<std::string> got = std::string();
    if (auto st = db->Ping(ctx); !healthy(st)) {
      got = Fail(st.error());
    } else if (!*whole) {
      got = schemaChecked(db->MissingSchema(ctx), *whole);
    }
    cancel();
    if (good(got)) passed->Passed(asked);
    writeHealthOf(w, got);
  };
}

void MountCloud(server::Router& root, const CloudFace& f) {
  root.Use(MaxBodyMiddleware());
  root.Use(SecurityHeadersMiddleware(*f.settings));
  root.Use(CloudCORSMiddleware(f.settings));
  root.Use(RateLimitMiddleware(f.limiters, f.settings));

  auto auth = std::make_shared<const AuthHandler>(f.auth);
  auto keys = std::make_shared<const SyncKeyHandler>(*f.db, f.clock);
  auto team = f.team;
  const auto bind = [](auto obj, auto method) {
    return [obj, method](server::ResponseWriter& w, server::ServerRequest& r) { ((*obj).*method)(w, r); };
  };

  server::Router& open = root.Sub("/api/auth");
  open.Use(AuthRateLimitMiddleware(f.buckets != nullptr ? f.buckets : f.db, f.settings));
  open.Handle(kPost, "/signup", bind(auth, &AuthHandler::Signup));  // 1
  open.Handle(kPost, "/login", bind(auth, &AuthHandler::Login));    // 2
  const std::vector<std::string> get_options = {"GET", "OPTIONS"};
  // A face built without team routes (the accounts tests) has no handler.
  if (team) root.Handle(get_options, "/api/invite/{code}/info", bind(team, &TeamHandler::GetInviteInfo));  // 3

  server::Router& api = root.Sub("/api");
  api.Use(AuthMiddleware(f.auth));
  api.HandleQuick({"GET"}, "/auth/me", bind(auth, &AuthHandler::Me));              // 4
  api.Handle({"POST"}, "/sync/generate", bind(keys, &SyncKeyHandler::Generate));   // 5
  api.Handle({"GET"}, "/sync/keys", bind(keys, &SyncKeyHandler::List));            // 6
  api.Handle({"DELETE"}, "/sync/keys/{id}", bind(keys, &SyncKeyHandler::Revoke));  // 7
  if (team) {
    api.Handle({"POST"}, "/team", bind(team, &TeamHandler::CreateTeam));                                    // 8
    api.Handle({"GET"}, "/teams", bind(team, &TeamHandler::ListTeams));                                     // 9
    api.Handle({"POST"}, "/team/{teamId}/invite", bind(team, &TeamHandler::InviteMember));                  // 10
    api.Handle({"GET"}, "/team/{teamId}/dashboard", bind(team, &TeamHandler::Dashboard));                   // 11
    api.Handle({"GET"}, "/team/{teamId}/optimizations", bind(team, &TeamHandler::TeamOptimizations));       // 12
    api.Handle({"POST"}, "/team/{teamId}/invites", bind(team, &TeamHandler::CreateInviteLink));             // 13
    api.Handle({"GET"}, "/team/{teamId}/invites", bind(team, &TeamHandler::ListInvites));                   // 14
    api.Handle({"POST"}, "/invite/{code}/accept", bind(team, &TeamHandler::AcceptInvite));                  // 15
    api.Handle({"GET"}, "/team/{teamId}/analytics", bind(team, &TeamHandler::TeamAnalytics));               // 16
    api.Handle({"GET"}, "/team/{teamId}/costs", bind(team, &TeamHandler::TeamCosts));                       // 17
    api.Handle({"GET"}, "/team/{teamId}/members/{userId}/detail", bind(team, &TeamHandler::MemberDetail));  // 18
    api.Handle({"GET"}, "/team/{teamId}/budget", bind(team, &TeamHandler::GetBudget));                      // 19
    api.Handle({"PUT", "OPTIONS"}, "/team/{teamId}/budget", bind(team, &TeamHandler::SetBudget));           // 20
    api.Handle({"GET"}, "/team/{teamId}/report", bind(team, &TeamHandler::TeamReport));                     // 21
    const std::vector<std::string> put = {"PUT", "OPTIONS"};
    api.Handle({"GET"}, "/team/{teamId}/project-budgets", bind(team, &TeamHandler::GetProjectBudgets));  // 22
    api.Handle(put, "/team/{teamId}/project-budgets", bind(team, &TeamHandler::UpsertProjectBudget));    // 23
    api.Handle({"DELETE"}, "/team/{teamId}/project-budgets/{project}",
               bind(team, &TeamHandler::DeleteProjectBudget));                                         // 24
    api.Handle({"GET"}, "/team/{teamId}/alerts", bind(team, &TeamHandler::GetAlerts));                 // 25
    api.Handle(kPost, "/team/{teamId}/alerts", bind(team, &TeamHandler::CreateAlert));                 // 26
    api.Handle(put, "/team/{teamId}/alerts/{alertId}", bind(team, &TeamHandler::UpdateAlert));         // 27
    api.Handle({"DELETE"}, "/team/{teamId}/alerts/{alertId}", bind(team, &TeamHandler::DeleteAlert));  // 28
    api.Handle(kPost, "/team/{teamId}/alerts/{alertId}/test", bind(team, &TeamHandler::TestAlert));    // 29
    api.Handle({"GET"}, "/team/{teamId}/waste", bind(team, &TeamHandler::TeamWaste));                  // 30
    api.Handle(kPost, "/team/{teamId}/digest/preview", bind(team, &TeamHandler::DigestPreview));       // 31
    api.Handle({"GET"}, "/team/{teamId}/keys", bind(team, &TeamHandler::ListTeamKeys));                // 32
    api.Handle({"DELETE"}, "/team/{teamId}/keys/{keyId}", bind(team, &TeamHandler::RevokeTeamKey));    // 33
  }
  api.HandleQuick({"GET"}, "/metrics", shared::HandleMetrics(f.stats));  // 34

  server::Router& pushes = root.Sub("/api");
  pushes.Use(MaxBodyMiddleware(kMaxSnapshotBytes));
  auto sync_auth = f.sync_auth;
  pushes.Use([sync_auth](server::HandlerFunc next) { return sync_auth->Authenticate(std::move(next)); });
  if (team) pushes.Handle({"POST"}, "/team/metrics", bind(team, &TeamHandler::ReceiveMetrics));  // 35
}

std::jthread StartSnapshotCleanup(const db::DB& db, Duration look, Duration every) {
  return StartThread("snapshot-clean", [&db, look, every](std::stop_token stop) {
    // An escaped exception would end the process.
    RunGuarded("snapshot-cleanup", [&] {
      do {
        auto n = db.CleanupOldSnapshotsIfDue(Context::Background(), kSnapshotDays, every);
        if (!n) {
          log::Error("snapshot cleanup failed", {{"error", n.error()}});
        } else if (*n && **n > 0) {
          log::Info("snapshot cleanup complete", {{"deleted", **n}});
        }
      } while (!WaitOrStop(stop, look));
    });
  });
}

Result<std::unique_ptr<CloudRuntime>> StartCloud(server::Router& root, const CloudStart& start,
                                                 std::shared_ptr<shared::RequestStats> stats,
                                                 std::shared_ptr<shared::RateLimiterStore> limiters,
                                                 std::shared_ptr<const Clock> clock) {
  if (start.jwt_secret.size() < 32) {
    log::Warn("JWT_SECRET is shorter than 32 bytes: tokens signed with it are weak",
              {{"bytes", start.jwt_secret.size()}});
  }
  auto dummy = MakeDummyPasswordHash();
  if (!dummy) {
    log::Error("making the dummy password hash failed", {{"error", dummy.error()}});
    return Fail(dummy.error());
  }
  auto db = db::DB::NewDB(Context::Background(), start.database_url, {.pool = start.pool});
  if (!db) {
    log::Error("failed to connect to database", {{"error", db.error()}});
    return Fail(db.error());
  }
  if (start.migrate) {
    if (auto st = (*db)->RunMigrations(Context::Background(), start.migration); !st) {
      log::Error("failed to run migrations", {{"error", st.error()}});
      return Fail(st.error());
    }
  }
  auto rt = std::make_unique<CloudRuntime>();
  rt->db = std::move(*db);
  rt->trusted_proxies = start.settings.trusted_proxies;
  auto auth = std::make_shared<AuthDeps>();
  auth->db = rt->db.get();
  auth->jwt_secret = start.jwt_secret;
  auth->clock = clock;
  auth->dummy_password_hash = std::move(*dummy);
  CloudFace face{rt->db.get(),     clock, std::make_shared<const CloudSettings>(start.settings), std::move(limiters),
                 std::move(stats), auth,  std::make_shared<SyncKeyAuth>(*rt->db, clock),         nullptr};
  // No mail sender: e-mail rules fail and are retried; webhooks only reach
  // public addresses.
  face.team = std::make_shared<TeamHandler>(
      TeamDeps{rt->db.get(), clock, face.settings,
               std::make_shared<const notify::TeamAlertDispatcher>(nullptr, notify::SafeWebhookClient()), false,
               notify::SafeWebhookClient()});
  rt->team = face.team;
  MountCloud(root, face);
  rt->cleanup = StartSnapshotCleanup(*rt->db);
  rt->bucket_sweep = StartBucketSweep(*rt->db);
  log::Info("cloud features enabled (auth, teams)");
  return rt;
}

}  // namespace pellomar::api::cloud
