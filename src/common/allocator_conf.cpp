// jemalloc's settings, read once at its start (MALLOC_CONF still overrides).
// Its arenas ask the kernel for huge pages: a team view's reads and answer
// take tens of megabytes per request, and faulting them in 4 KB pages cost
// more than building them. One arena per core rather than per thread: the
// servers' many threads each kept an arena of their own grown to its peak.
extern "C" {
// NOLINTNEXTLINE: the name and type are jemalloc's
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,percpu_arena:percpu";
}
