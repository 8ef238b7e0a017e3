#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

// Every test talks to the private server the ctest fixture started (scripts/pw/pipewire-session), unless it
// starts one of its own.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    calmora::testing::PipeWireSession::useEnvironment(calmora::testing::PipeWireSession::sharedDirectory());
    return RUN_ALL_TESTS();
}
