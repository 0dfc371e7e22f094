// Lock annotations that clang's -Wthread-safety checks at compile time: a
// field read or written without the mutex that guards it, a function called
// without the lock it expects, or two locks taken against their written order
// fail the build of the clang tree (scripts/test.sh). Other compilers see
// empty macros. The names follow clang's documentation and abseil's
// thread_annotations.h.
//
// libstdc++'s std::mutex declares no capability, so annotated code locks
// through Mutex (base/mutex.h).
#pragma once

#if defined(__clang__)
#define QB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QB_THREAD_ANNOTATION(x)
#endif

// On a type: instances are locks ("mutex").
#define CAPABILITY(x) QB_THREAD_ANNOTATION(capability(x))
// On a type: an RAII guard that holds a capability for its lifetime.
#define SCOPED_CAPABILITY QB_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with `x` held.
#define GUARDED_BY(x) QB_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is read and written only with `x` held.
#define PT_GUARDED_BY(x) QB_THREAD_ANNOTATION(pt_guarded_by(x))

// On a mutex field: the order in which locks are taken. Checked by clang's
// -Wthread-safety-beta, which the clang tree turns on.
#define ACQUIRED_BEFORE(...) QB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: callers hold (REQUIRES) or do not hold (EXCLUDES) the locks.
#define REQUIRES(...) QB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes, or releases, the locks (the object itself if none
// is named).
#define ACQUIRE(...) QB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// On a function: it returns the named lock (an accessor to a private mutex).
#define RETURN_CAPABILITY(x) QB_THREAD_ANNOTATION(lock_returned(x))

// On a function: its body is not checked. For the few places whose locking
// the analysis cannot follow; say why beside each use.
#define NO_THREAD_SAFETY_ANALYSIS QB_THREAD_ANNOTATION(no_thread_safety_analysis)
