#pragma once

#include "shared/RingLayout.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace zv::test {

// A ring object name unique to this test process, unlinked when the test ends, with a view of the
// object as the plug-in sees it (map() after the writer created it).
class ScopedRing {
 public:
  ScopedRing() {
    static std::atomic<int> counter{0};
    name_ = "/zv.test." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    ::shm_unlink(name_.c_str());
  }
  ~ScopedRing() {
    if (map_) ::munmap(map_, size_);
    ::shm_unlink(name_.c_str());
  }
  ScopedRing(const ScopedRing&) = delete;
  ScopedRing& operator=(const ScopedRing&) = delete;

  const std::string& name() const { return name_; }

  // Size of the object, or -1 when it does not exist.
  long long size() const {
    int fd = ::shm_open(name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st {};
    ::fstat(fd, &st);
    ::close(fd);
    return st.st_size;
  }

  // Creates the object with `bytes` of content (zeros) and permission `mode`.
  void create(size_t bytes, mode_t mode = 0600) {
    int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT, mode);
    if (fd >= 0) {
      if (::ftruncate(fd, off_t(bytes)) != 0) {}
      ::close(fd);
    }
  }

  // Creates an object of the ring's size that this process may not use: of mode 0000, and
  // another account's when the test runs as root (root opens whatever it likes). False when that
  // could not be made.
  bool createUnusable() {
    const int fd = ::shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0000);
    if (fd < 0) return false;
    bool made = ::ftruncate(fd, off_t(ring::kObjectBytes)) == 0;
    if (::geteuid() == 0) made = made && ::fchown(fd, 65534, 65534) == 0;
    ::close(fd);
    return made;
  }

  // Maps the whole object (once); nullptr when it does not exist.
  ring::RingHeader* map() {
    if (map_) return static_cast<ring::RingHeader*>(map_);
    int fd = ::shm_open(name_.c_str(), O_RDWR, 0);
    if (fd < 0) return nullptr;
    struct stat st {};
    ::fstat(fd, &st);
    size_ = size_t(st.st_size);
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) return nullptr;
    map_ = p;
    return static_cast<ring::RingHeader*>(map_);
  }

  // Publishes a clock anchor the way the plug-in does.
  void publishAnchor(std::uint64_t hostTime, std::uint64_t sampleTime) {
    ring::storeRelease(map()->anchorHostTime, hostTime);
    ring::storeRelease(map()->anchorSampleTime, sampleTime);
  }

  float sampleAt(std::uint64_t sampleTime) {
    return ring::samples(map())[sampleTime % ring::kCapacityFrames];
  }

 private:
  std::string name_;
  void* map_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zv::test
