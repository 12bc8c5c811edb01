#pragma once
// Whether this build runs under a sanitizer. Its runtime brings an allocator
// of its own in place of the C library's, so tests that replace or measure
// the C library's allocator cannot work there.

#if defined(__SANITIZE_THREAD__)
#define TAVREL_TEST_THREAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVREL_TEST_THREAD_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_HWADDRESS__)
#define TAVREL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer) || \
    __has_feature(hwaddress_sanitizer)
#define TAVREL_TEST_SANITIZED 1
#endif
#endif

namespace tavrel::test {
#ifdef TAVREL_TEST_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#ifdef TAVREL_TEST_THREAD_SANITIZED
inline constexpr bool kThreadSanitized = true;
#else
inline constexpr bool kThreadSanitized = false;
#endif
}  // namespace tavrel::test
