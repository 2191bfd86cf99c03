/*
 * Maps whole pages with an inaccessible one behind them and hands out spans that end right at that
 * boundary.
 */
#include "support/guard_page.h"

#include <sys/mman.h>
#include <unistd.h>

namespace testing_support {

GuardedBytes::GuardedBytes(size_t capacity) {
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up: 5000 bytes with 4096-byte pages give 2 usable pages and a mapping of 3.
    const size_t pages = (capacity + page - 1) / page;
    length_ = (pages + 1) * page;
    void* mapped =
        ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return;
    auto* bytes = static_cast<unsigned char*>(mapped);
    if (::mprotect(bytes + pages * page, page, PROT_NONE) != 0) {
        ::munmap(mapped, length_);
        return;
    }
    // Set only after both calls succeed, so the destructor skips a mapping already released above.
    base_ = bytes;
    capacity_ = pages * page;
}

GuardedBytes::~GuardedBytes() {
    if (base_ != nullptr)
        ::munmap(base_, length_);
}

std::span<unsigned char> GuardedBytes::last(size_t size) const {
    if (size > capacity_)
        size = capacity_;
    // With capacity_ 8192, a size of 100 starts at offset 8092.
    return {base_ + capacity_ - size, size};
}

} // namespace testing_support
