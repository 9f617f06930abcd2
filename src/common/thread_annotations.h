// clang's thread-safety attributes: a mutex says what it guards and a
// function what it must hold, and `make lint` (-Wthread-safety) checks every
// access against them. They expand to nothing for other compilers.
// std::mutex carries no capability under libstdc++, so annotated code locks
// common/mutex.h's Mutex and SharedMutex.
#pragma once

#if defined(__clang__)
#define PELLOMAR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PELLOMAR_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (a mutex).
#define CAPABILITY(x) PELLOMAR_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their scope.
#define SCOPED_CAPABILITY PELLOMAR_THREAD_ATTRIBUTE(scoped_lockable)
// A member read and written only under the lock; PT_: the data it points to.
#define GUARDED_BY(x) PELLOMAR_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) PELLOMAR_THREAD_ATTRIBUTE(pt_guarded_by(x))
// The order in which two locks are taken.
#define ACQUIRED_BEFORE(...) PELLOMAR_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) PELLOMAR_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
// A function called with the lock held (exclusively, or at least shared).
#define REQUIRES(...) PELLOMAR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) PELLOMAR_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
// A function that takes or lets go of the lock.
#define ACQUIRE(...) PELLOMAR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) PELLOMAR_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) PELLOMAR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) PELLOMAR_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PELLOMAR_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function called without the lock (it takes it itself).
#define EXCLUDES(...) PELLOMAR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that, for the analysis, asserts the lock is held.
#define ASSERT_CAPABILITY(x) PELLOMAR_THREAD_ATTRIBUTE(assert_capability(x))
// A function that returns the lock it names.
#define RETURN_CAPABILITY(x) PELLOMAR_THREAD_ATTRIBUTE(lock_returned(x))
// The lock primitives' own bodies, which the analysis cannot follow.
#define NO_THREAD_SAFETY_ANALYSIS PELLOMAR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
