// The sanitizer that this build runs under, as gcc (__SANITIZE_*__) and clang (__has_feature)
// each tell it: HALVIK_ASAN or HALVIK_TSAN is defined as 1.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define HALVIK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HALVIK_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define HALVIK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define HALVIK_TSAN 1
#endif
#endif
