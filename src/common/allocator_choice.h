// Which of jemalloc's two settings a process starts with, chosen from its
// environment before anything is allocated.
#pragma once

namespace pellomar::allocator {

// Huge pages and one arena per core: a team view's reads and answer take
// tens of megabytes per request, and faulting them in 4 KB pages cost more
// than building them.
inline constexpr const char* kServiceConf = "thp:always,percpu_arena:percpu";
// One arena per core, no huge pages: a reader's memory is its sessions, and
// huge pages held some fifty megabytes more of it for no gain in time.
inline constexpr const char* kReaderConf = "percpu_arena:percpu";

// True when the environment (a null-ended "NAME=value" list) starts the team
// service alone: DATABASE_URL and JWT_SECRET set and not empty, PELLOMAR_DEV
// not "true" (the dashboard's own rule for its faces). Allocates nothing.
bool ServesTeamsAlone(char** envp);

}  // namespace pellomar::allocator
