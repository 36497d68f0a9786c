// What each lock guards, in a form clang checks (-Wthread-safety): a field or global marked
// PHONE_GUARDED_BY(lock) is read and written only with that lock held, and a function marked
// PHONE_REQUIRES(lock) is called only with it held. Other compilers ignore the marks.
#pragma once

#if defined(__clang__)
#define PHONE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PHONE_THREAD_ANNOTATION(x)
#endif

#define PHONE_CAPABILITY(kind) PHONE_THREAD_ANNOTATION(capability(kind))
#define PHONE_SCOPED_CAPABILITY PHONE_THREAD_ANNOTATION(scoped_lockable)
#define PHONE_GUARDED_BY(lock) PHONE_THREAD_ANNOTATION(guarded_by(lock))
#define PHONE_PT_GUARDED_BY(lock) PHONE_THREAD_ANNOTATION(pt_guarded_by(lock))
#define PHONE_REQUIRES(...) PHONE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PHONE_ACQUIRE(...) PHONE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PHONE_RELEASE(...) PHONE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PHONE_NO_THREAD_SAFETY_ANALYSIS PHONE_THREAD_ANNOTATION(no_thread_safety_analysis)
