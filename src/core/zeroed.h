// ZeroedArray: a fixed-size array that starts as all zero bytes. A large one
// is mapped straight from the kernel, whose fresh pages read as zeros and
// cost nothing until first written: a big table made at start (a sketch of
// a few hundred kilobytes) is then neither cleared nor faulted in before it
// is used. Move-only; not thread-safe (the owner locks, as for a vector).
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace agent::core {
namespace detail {
// Zeroed memory for `bytes` (null for 0); throws std::bad_alloc.
void* AllocZeroed(size_t bytes);
void FreeZeroed(void* p, size_t bytes);
}  // namespace detail

template <typename T>
class ZeroedArray {
  static_assert(std::is_trivial_v<T>, "zero bytes must be a valid T");

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t n)
      : data_(static_cast<T*>(detail::AllocZeroed(n * sizeof(T)))), size_(n) {}
  ~ZeroedArray() { detail::FreeZeroed(data_, size_ * sizeof(T)); }
  ZeroedArray(ZeroedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace agent::core
