#pragma once

#include <cstddef>

namespace calmora::testing {

// Counts every heap allocation (malloc family and operator new) made on this thread while a scope is open.
class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::size_t allocations() const;
};

// Makes the allocation with the given index (0 = the next one) on this thread fail, as if memory were
// exhausted; negative disables.
void failAllocation(long index);

} // namespace calmora::testing
