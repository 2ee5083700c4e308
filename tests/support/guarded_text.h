// A params text that ends right before memory that cannot be read, with no
// terminator anywhere: reading one byte past it faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

// `len` bytes, "[" then spaces then "]", ending where a page that cannot be
// read begins.
class GuardedText {
 public:
  explicit GuardedText(size_t len) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (len + page - 1) / page * page + page;
    base_ = static_cast<char *>(
        mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      return;
    }
    char *guard = base_ + span_ - page;
    mprotect(guard, page, PROT_NONE);
    text_ = guard - len;
    std::memset(text_, ' ', len);
    text_[0] = '[';
    text_[len - 1] = ']';
  }
  ~GuardedText() {
    if (base_ != nullptr) munmap(base_, span_);
  }
  const char *get() const { return text_; }

 private:
  char *base_ = nullptr;
  char *text_ = nullptr;
  size_t span_ = 0;
};
