// Clang's thread-safety analysis (-Wthread-safety): which lock guards which member, and which
// functions need or take a lock. Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define RAVAVIZA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RAVAVIZA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) RAVAVIZA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY RAVAVIZA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) RAVAVIZA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) RAVAVIZA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) RAVAVIZA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RAVAVIZA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) RAVAVIZA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) RAVAVIZA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RAVAVIZA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RAVAVIZA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) RAVAVIZA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) RAVAVIZA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS RAVAVIZA_THREAD_ANNOTATION(no_thread_safety_analysis)
