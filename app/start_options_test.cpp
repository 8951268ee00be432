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

TEST(StartOptions, QtOptionsReachQtOnlyWhenNotElevated) {
    char a0[] = "norvela", a1[] = "-platformpluginpath", a2[] = "/tmp/evil", a3[] = "-test";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    const auto normal = norvela::qtArguments(4, argv, false);
    ASSERT_EQ(normal.size(), 5u);
    EXPECT_EQ(normal[1], a1);
    EXPECT_EQ(normal[4], nullptr);
    const auto elevated = norvela::qtArguments(4, argv, true);
    ASSERT_EQ(elevated.size(), 2u);
    EXPECT_EQ(elevated[0], a0);
    EXPECT_EQ(elevated[1], nullptr);
    EXPECT_EQ(norvela::qtArguments(0, argv, true).size(), 1u);
}

}  // namespace
