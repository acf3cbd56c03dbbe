#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace zv::test {

// Sets the process's umask while it lives, so that what a test makes has the modes it expects;
// child processes inherit it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t saved_;
};

}  // namespace zv::test
