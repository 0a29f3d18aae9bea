// The main() of every test program: GoogleTest's own, with one change. When
// a suite's SetUpTestSuite() fails, GoogleTest reports its tests as skipped,
// and CTest counts a skip as no failure whatever the exit status. Here each
// such test fails instead, so a broken set-up (missing fixture files, a peer
// that would not start) can never pass as a skip.
#include <gtest/gtest.h>

namespace {

class SuiteSetUpFailuresFail : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        if (suite != nullptr && suite->ad_hoc_test_result().Failed())
            ADD_FAILURE() << "not run: the set-up of suite " << suite->name() << " failed (see above)";
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailuresFail);
    return RUN_ALL_TESTS();
}
