#pragma once
// A value that one thread replaces while others read it, such as a function
// another part of the program installs after start. Each read is a copy taken
// under the lock, so a reader never sees half of a replacement and may call
// what it got without holding the lock.

#include <mutex>
#include <utility>

namespace support {

template <class T>
class SharedValue {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace support
