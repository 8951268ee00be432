#include "app/start_options.h"

#include <gtest/gtest.h>

namespace {

struct SwitchCase {
    std::vector<std::string> args;
    bool test;
};

class TestSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TestSwitch, OnlyTheWholeCommandLineInAnyCaseCounts) {
    EXPECT_EQ(norvela::isTestSwitch(GetParam().args), GetParam().test);
}

INSTANTIATE_TEST_SUITE_P(Cases, TestSwitch,
                         ::testing::Values(SwitchCase{{"-test"}, true}, SwitchCase{{"-TEST"}, true},
                                           SwitchCase{{"-TeSt"}, true}, SwitchCase{{}, false},
                                           SwitchCase{{"-test", "-x"}, false}, SwitchCase{{" -test"}, false},
                                           SwitchCase{{"-test "}, false}, SwitchCase{{"test"}, false},
                                           SwitchCase{{"", "-test"}, false}, SwitchCase{{"--test"}, false}));

}  // namespace
