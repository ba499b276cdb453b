// Vector with inline room for a few elements: call arguments and local
// variables are created for every call and rarely exceed a handful, so they
// should not cost a heap allocation each. The inline room is raw storage:
// an empty SmallVector costs nothing to make or destroy, which matters as
// every filter call and loop iteration makes one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace jinja {

template <typename T, size_t N>
class SmallVector {
 public:
  SmallVector() noexcept : data_(inline_ptr()) {}
  SmallVector(std::initializer_list<T> il) : SmallVector() {
    reserve(il.size());
    for (const auto& v : il) push_back(v);
  }
  SmallVector(const SmallVector& o) : SmallVector() {
    reserve(o.size_);
    for (const auto& v : o) emplace_back(v);
  }
  SmallVector(SmallVector&& o) noexcept : SmallVector() { take(std::move(o)); }
  SmallVector& operator=(const SmallVector& o) {
    if (this != &o) {
      clear();
      reserve(o.size_);
      for (const auto& v : o) emplace_back(v);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& o) noexcept {
    if (this != &o) {
      clear();
      release_heap();
      take(std::move(o));
    }
    return *this;
  }
  ~SmallVector() {
    destroy_all();
    release_heap();
  }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  const T& operator[](size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }

  void reserve(size_t n) {
    if (n > capacity_) grow(n);
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) {
      // The arguments may refer into this vector: build the element first.
      T tmp(std::forward<Args>(args)...);
      grow(capacity_ * 2);
      T* p = ::new (static_cast<void*>(data_ + size_)) T(std::move(tmp));
      ++size_;
      return *p;
    }
    T* p = ::new (static_cast<void*>(data_ + size_)) T(std::forward<Args>(args)...);
    ++size_;
    return *p;
  }
  template <typename It>
  void assign(It first, It last) {
    clear();
    for (; first != last; ++first) emplace_back(*first);
  }
  // Destroys the elements; keeps the room.
  void clear() noexcept {
    destroy_all();
    size_ = 0;
  }
  // Destroys the elements from position n on.
  void truncate(size_t n) noexcept {
    while (size_ > n) data_[--size_].~T();
  }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

 private:
  T* inline_ptr() noexcept { return reinterpret_cast<T*>(inline_); }
  bool on_heap() const noexcept { return data_ != reinterpret_cast<const T*>(inline_); }
  void destroy_all() noexcept {
    for (size_t i = size_; i-- > 0;) data_[i].~T();
  }
  void release_heap() noexcept {
    if (on_heap()) {
      std::allocator<T>().deallocate(data_, capacity_);
      data_ = inline_ptr();
      capacity_ = N;
    }
  }
  void grow(size_t capacity) {
    if (capacity < N * 2) capacity = N * 2;
    T* fresh = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    if (on_heap()) std::allocator<T>().deallocate(data_, capacity_);
    data_ = fresh;
    capacity_ = capacity;
  }
  void take(SmallVector&& o) noexcept {
    if (o.on_heap()) {
      data_ = o.data_;
      capacity_ = o.capacity_;
      size_ = o.size_;
      o.data_ = o.inline_ptr();
      o.capacity_ = N;
      o.size_ = 0;
      return;
    }
    for (size_t i = 0; i < o.size_; ++i) {
      ::new (static_cast<void*>(data_ + i)) T(std::move(o.data_[i]));
      o.data_[i].~T();
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  T* data_;
  size_t size_ = 0;
  size_t capacity_ = N;
  alignas(T) unsigned char inline_[N * sizeof(T)];
};

}  // namespace jinja
