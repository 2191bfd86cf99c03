// Memory that ends at a page no one may read or write: a read or a write one byte past the end
// faults at once, on every processor and under emulation, where an over-read of a heap block
// would go unseen without a sanitizer.
#pragma once

#include <cstddef>
#include <span>

namespace testing_support {

class GuardedBytes {
  public:
    // Room for at least `capacity` bytes before the guard page; the memory is zero.
    explicit GuardedBytes(size_t capacity);
    ~GuardedBytes();
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // False when the host refused the mapping or the protection.
    bool ok() const { return base_ != nullptr; }
    // The last `size` bytes before the guard page (size <= capacity).
    std::span<unsigned char> last(size_t size) const;
    size_t capacity() const { return capacity_; }

  private:
    unsigned char* base_ = nullptr;
    size_t length_ = 0;   // of the mapping, the guard page included
    size_t capacity_ = 0; // the bytes before the guard page
};

} // namespace testing_support
