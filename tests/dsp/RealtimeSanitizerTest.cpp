#include "Realtime.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Proves this build really runs under the realtime sanitizer: an allocation inside a nonblocking function
// must abort with a report. Without that, a clean run of the other tests would prove nothing.
__attribute__((noinline)) void* allocateInNonblockingCode(std::size_t size) CALMORA_NONBLOCKING {
    // The compile-time effect check would reject this call; it is the point of the test.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"
    return std::malloc(size);
#pragma clang diagnostic pop
}

TEST(RealtimeSanitizer, ReportsAnAllocationInNonblockingCode) {
    EXPECT_DEATH({ std::free(allocateInNonblockingCode(64)); }, "unsafe");
}

} // namespace
