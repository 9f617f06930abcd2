// Which of jemalloc's two settings a process starts with, chosen from its
// environment before anything is allocated.
#pragma once

namespace pellomar::allocator {

// Huge pages and one arena per core: a team view's reads and answer take
// tens of megabytes per request, and faulting them in 4 KB pages cost more
// than building them.
inline constexpr const char* kServiceConf = "thp:always,percpu_arena:percpu";
// One arena per core, no huge pages: a reader's memory is its sessions, and
// huge pages held some fifty megabytes more of it for no gain in time. The
// threads cache only small blocks: cached large ones held a megabyte or two
// of a reading's peak across its workers.
inline constexpr const char* kReaderConf = "percpu_arena:percpu,tcache_max:1024";

// True when the environment (a null-ended "NAME=value" list) starts the team
// service alone: DATABASE_URL and JWT_SECRET set and not empty, PELLOMAR_DEV
// not "true" (the dashboard's own rule for its faces). Allocates nothing.
bool ServesTeamsAlone(char** envp);

// Gives the pages of freed memory back to the system now, in every arena,
// instead of after the allocator's delay: a reading's workers free what they
// held in arenas that the work after them does not allocate from. Nothing
// happens without jemalloc (the sanitizer builds).
void ReturnFreedPages();

}  // namespace pellomar::allocator
