#include "PipeWireTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Every test starts on the shared server as the others left it only if they ended well: put it back first.
class ResetSharedServer : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        // Helper processes started by a test leave the server to that test.
        if (std::string(test.name()).rfind("DISABLED_", 0) != 0) {
            calmora::testing::resetSharedServer();
        }
    }
};

} // namespace

// Every test talks to the private server the ctest fixture started (scripts/pw/pipewire-session), unless it
// starts one of its own.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    calmora::testing::PipeWireSession::useEnvironment(calmora::testing::PipeWireSession::sharedDirectory());
    testing::UnitTest::GetInstance()->listeners().Append(new ResetSharedServer);
    return RUN_ALL_TESTS();
}
