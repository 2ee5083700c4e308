// What the fuzz targets share: the report of a failed check, and a count of
// the allocations made on the calling thread. Include it in one source file
// per program (each target is one file), since the counting may define malloc.
//
// The allocation count comes from the sanitizer's malloc hooks when the
// program runs on a sanitizer's allocator (the libFuzzer builds, and the
// replay programs of the address and thread sanitizer builds). Elsewhere the
// hooks do not exist, so a target that defines SQLR_FUZZ_COUNT_ALLOCATIONS
// before including this header gets malloc, calloc and realloc replaced by
// counting ones that forward to glibc.
#pragma once

#include <errno.h>  // program_invocation_short_name

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

// Aborts, so that libFuzzer keeps the input and a replay stops on it.
[[noreturn]] inline void fail(const char *what, const char *detail = "") {
  std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what,
               detail[0] != '\0' ? " " : "", detail);
  std::abort();
}

struct Allocations {
  size_t count;      // allocations made on this thread so far
  size_t last_size;  // the size asked for by the latest one
};

}  // namespace fuzz

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SQLR_FUZZ_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define SQLR_FUZZ_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef SQLR_FUZZ_COUNT_ALLOCATIONS

namespace fuzz::detail {

thread_local Allocations t_allocations = {0, 0};

inline void counted(size_t size) {
  ++t_allocations.count;
  t_allocations.last_size = size;
}

}  // namespace fuzz::detail

#ifdef SQLR_FUZZ_SANITIZER_ALLOCATOR

// Declared here rather than taken from <sanitizer/allocator_interface.h>,
// which GCC does not install.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void *, size_t), void (*free_hook)(const volatile void *));

namespace fuzz {

// Call once, before the first input (from LLVMFuzzerInitialize).
inline void count_allocations() {
  __sanitizer_install_malloc_and_free_hooks(
      [](const volatile void *, size_t size) { detail::counted(size); },
      [](const volatile void *) {});
}

}  // namespace fuzz

#else

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);

extern "C" void *malloc(size_t size) noexcept {
  fuzz::detail::counted(size);
  return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
  fuzz::detail::counted(count * size);
  return __libc_calloc(count, size);
}

extern "C" void *realloc(void *ptr, size_t size) noexcept {
  if (size != 0) fuzz::detail::counted(size);  // realloc(p, 0) frees
  return __libc_realloc(ptr, size);
}

namespace fuzz {

// The replaced malloc counts from the start; nothing to install.
inline void count_allocations() {}

}  // namespace fuzz

#endif  // SQLR_FUZZ_SANITIZER_ALLOCATOR

namespace fuzz {

inline Allocations allocations() { return detail::t_allocations; }

}  // namespace fuzz

#endif  // SQLR_FUZZ_COUNT_ALLOCATIONS
