/*
 * Checks the start options as plain functions, with no Qt application object. The switch cases run
 * as a parameter table; the platform cases loop over a table of made-up environments, which
 * fakeEnv reads through g_env because the tested functions take a plain function pointer that
 * cannot capture.
 */
#include "app/start_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

struct SwitchCase {
    std::vector<std::string> args;
    bool test;
};

class TestSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(TestSwitch, OnlyTheWholeCommandLineInAnyCaseCounts) {
    EXPECT_EQ(norvela::isTestSwitch(GetParam().args), GetParam().test);
}

// The false cases fix the joining rule: {"", "-test"} becomes " -test", since the blank is added
// even after an empty argument, and blanks inside an argument are not trimmed.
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
    // Four arguments and the closing null.
    ASSERT_EQ(normal.size(), 5u);
    // Compares addresses, not text: the result must hold argv's own pointers.
    EXPECT_EQ(normal[1], a1);
    EXPECT_EQ(normal[4], nullptr);
    const auto elevated = norvela::qtArguments(4, argv, true);
    ASSERT_EQ(elevated.size(), 2u);
    EXPECT_EQ(elevated[0], a0);
    EXPECT_EQ(elevated[1], nullptr);
    // Without even a program name the list still has its closing null.
    EXPECT_EQ(norvela::qtArguments(0, argv, true).size(), 1u);
}

// The desktop's platform: X11 through XWayland only in a Wayland session that offers it,
// and never over the user's own choice.
const std::map<std::string, std::string>* g_env = nullptr;
// Returns null for a name not in the map but an empty string for a variable set to nothing, so the
// table can tell unset from empty. g_env must be set before a call.
const char* fakeEnv(const char* name) {
    const auto it = g_env->find(name);
    return it == g_env->end() ? nullptr : it->second.c_str();
}

TEST(StartOptions, WaylandSessionsWithXWaylandRunOnX11UnlessTheUserChose) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        bool xcb;
    };
    const std::vector<Case> cases = {
        {"wayland with xwayland", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, {}, true},
        {"session type only", {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, {}, true},
        {"wayland without xwayland", {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, false},
        {"empty DISPLAY", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ""}}, {}, false},
        {"x11 session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, {}, false},
        {"user chose wayland", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "wayland"}}, {}, false},
        {"user chose offscreen", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", "offscreen"}}, {}, false},
        {"empty QT_QPA_PLATFORM", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}, {"QT_QPA_PLATFORM", ""}}, {}, true},
        {"-platform argument", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, {"-platform", "wayland"}, false},
        {"--platform argument", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, {"--platform", "wayland"}, false},
        {"other arguments", {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}}, {"-test"}, true},
        {"nothing at all", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_env = &c.env;
        std::vector<std::string> storage = c.args;
        // The program name goes in before any pointer is taken, because inserting moves the
        // strings and would leave the pointers dangling.
        storage.insert(storage.begin(), "norvela");
        std::vector<char*> args;
        for (std::string& a : storage) args.push_back(a.data());
        args.push_back(nullptr);
        // The count includes the closing null.
        const std::size_t before = args.size();
        norvela::addDesktopPlatform(args, fakeEnv);
#if defined(_WIN32) || defined(__APPLE__)
        EXPECT_EQ(args.size(), before);
#else
        if (!c.xcb) {
            EXPECT_EQ(args.size(), before);
            continue;
        }
        // The two new entries start where the null was. For the program name alone, before is 2:
        // "-platform" lands at 1, "xcb" at 2 and the new null at 3.
        ASSERT_EQ(args.size(), before + 2);
        EXPECT_STREQ(args[before - 1], "-platform");
        EXPECT_STREQ(args[before], "xcb");
        EXPECT_EQ(args.back(), nullptr);
#endif
    }
    // The maps live in cases, so the pointer must not outlast this test.
    g_env = nullptr;
}

}  // namespace
