// Vector with inline room for a few elements: call arguments and local
// variables are created for every call and rarely exceed a handful, so they
// should not cost a heap allocation each.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace jinja {

template <typename T, size_t N>
class SmallVector {
 public:
  SmallVector() = default;
  SmallVector(std::initializer_list<T> il) {
    for (const auto& v : il) push_back(v);
  }
  SmallVector(const SmallVector& o) {
    for (const auto& v : o) push_back(v);
  }
  SmallVector(SmallVector&& o) noexcept { take(std::move(o)); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      clear();
      for (const auto& v : o) push_back(v);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      clear();
      take(std::move(o));
    }
    return *this;
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return spilled_ ? heap_.data() : inline_; }
  const T* data() const noexcept { return spilled_ ? heap_.data() : inline_; }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > N && !spilled_) spill(n);
  }
  void push_back(T v) { emplace_back(std::move(v)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (!spilled_ && size_ < N) {
      inline_[size_] = T(std::forward<Args>(args)...);
      return inline_[size_++];
    }
    if (!spilled_) spill(size_ * 2 + 1);
    heap_.emplace_back(std::forward<Args>(args)...);
    ++size_;
    return heap_.back();
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) push_back(*first);
  }
  void clear() noexcept {
    for (size_t i = 0; i < (spilled_ ? 0 : size_); ++i) inline_[i] = T();
    heap_.clear();
    spilled_ = false;
    size_ = 0;
  }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  void spill(size_t capacity) {
    heap_.reserve(capacity);
    for (size_t i = 0; i < size_; ++i) heap_.push_back(std::move(inline_[i]));
    for (size_t i = 0; i < size_; ++i) inline_[i] = T();
    spilled_ = true;
  }
  void take(SmallVector&& o) {
    if (o.spilled_) {
      heap_ = std::move(o.heap_);
      spilled_ = true;
      size_ = o.size_;
    } else {
      for (size_t i = 0; i < o.size_; ++i) inline_[i] = std::move(o.inline_[i]);
      size_ = o.size_;
    }
    o.clear();
  }

  T inline_[N]{};
  std::vector<T> heap_;
  size_t size_ = 0;
  bool spilled_ = false;
};

}  // namespace jinja
