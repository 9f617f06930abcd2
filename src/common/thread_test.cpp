#include "common/thread.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/parallel.h"

namespace pellomar {
namespace {

// A safety net for a broken build only: every wait below ends on its trigger.
constexpr auto kHang = std::chrono::seconds(60);

std::string nameOf(pthread_t t) {
  char name[kThreadNameMax + 1] = {};
  if (pthread_getname_np(t, name, sizeof name) != 0) return "<unreadable>";
  return name;
}

// The process's threads by id, with their names (Linux's /proc).
std::map<std::string, std::string> threadsByID() {
  std::map<std::string, std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[task.path().filename().string()] = name;
  }
  return out;
}

TEST(ThreadNamesTest, StartThreadNamesItsThreadAsSeenFromWithinAndWithout) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"http-io", "http-io"},
      {"exactly-fifteen", "exactly-fifteen"},
      // The kernel keeps 15 bytes: a longer name is cut, not refused.
      {"team-budget-alerts", "team-budget-ale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::latch named(1);
    std::latch release(1);
    std::string inside;
    std::jthread t = StartThread(c.name, [&] {
      inside = nameOf(pthread_self());
      named.count_down();
      release.wait();
    });
    named.wait();
    EXPECT_EQ(inside, c.want);
    EXPECT_EQ(nameOf(t.native_handle()), c.want);
    release.count_down();
  }
}

TEST(ThreadNamesTest, StartThreadPassesTheThreadsStopToken) {
  std::promise<bool> stopped;
  {
    std::jthread t = StartThread("stoppable", [&](std::stop_token stop) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      stopped.set_value(cv.wait_for(lock, stop, kHang, [] { return false; }) || stop.stop_requested());
    });
  }  // the jthread asks its thread to stop, then joins it
  EXPECT_TRUE(stopped.get_future().get());
}

// Each of common's ways to start a thread names it after its task.
TEST(ThreadNamesTest, CommonsThreadsCarryTheirTasksNames) {
  struct Case {
    const char* what;
    std::string want;
    // The name the primitive's thread has.
    std::function<std::string()> observe;
  };
  const Case cases[] = {
      {"StartDetached", "signal-watcher",
       [] {
         std::promise<std::string> name;
         auto got = name.get_future();
         EXPECT_TRUE(StartDetached("signal-watcher", [&] { name.set_value(nameOf(pthread_self())); }));
         EXPECT_EQ(got.wait_for(kHang), std::future_status::ready);
         return got.get();
       }},
      {"BoundedWorkers", "team-budget-ale",
       [] {
         BoundedWorkers workers(2, "team-budget-alerts");
         std::promise<std::string> name;
         auto got = name.get_future();
         EXPECT_TRUE(workers.TrySubmit([&] { name.set_value(nameOf(pthread_self())); }));
         EXPECT_EQ(got.wait_for(kHang), std::future_status::ready);
         return got.get();
       }},
      {"ParallelForEach", "parallel-loop",
       [] {
         // Both items held at once: the second runs on a loop thread.
         std::latch both(2);
         std::string names[2];
         EXPECT_TRUE(ParallelForEach(2, {.max_workers = 2}, [&](std::size_t i) {
           both.arrive_and_wait();
           names[i] = nameOf(pthread_self());
         }));
         const std::string caller = nameOf(pthread_self());
         EXPECT_TRUE(names[0] == caller || names[1] == caller) << names[0] << ", " << names[1];
         return names[0] == caller ? names[1] : names[0];
       }},
      {"BufferedSink", "log-writer",
       [] {
         const auto before = threadsByID();
         std::FILE* out = std::tmpfile();
         std::string started;
         {
           log::BufferedSink sink(out);
           // Once a line is out, the writer runs: it has taken its name.
           sink.Write("line\n");
           sink.Flush();
           for (const auto& [id, name] : threadsByID()) {
             if (!before.contains(id)) started += name;
           }
         }
         std::fclose(out);
         return started;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.observe(), c.want);
  }
}

}  // namespace
}  // namespace pellomar
