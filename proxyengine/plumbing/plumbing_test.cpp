// The plumbing's pieces that need no rights: the undo record on disk, the names of an
// installation and the table it loads.
#include "proxyengine/plumbing/kernel_plumbing.h"
#include "proxyengine/plumbing/netfilter.h"
#include "proxyengine/plumbing/undo_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace norvela::proxyengine::plumbing {
namespace {

namespace fs = std::filesystem;

TEST(UndoRecord, RoundTripAndDamage) {
    char pattern[] = "/tmp/kestrune-undo-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const std::string path = (dir / "kestrune.state").string();
    EXPECT_FALSE(readUndoRecord(path));

    UndoRecord r;
    r.groupDir = "/sys/fs/cgroup/unified/kestrune-1";
    r.table = "kestrune_1";
    r.mark = 0x4b520001;
    r.routeTable = 0x4b5201;
    r.priority = 9001;
    r.netns = "net:[4026531840]";
    r.moved[42] = {123456789012ull, "/user.slice/a b", "p42-1"};
    ASSERT_TRUE(writeUndoRecord(path, r));
    const auto back = readUndoRecord(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->groupDir, r.groupDir);
    EXPECT_EQ(back->mark, r.mark);
    EXPECT_EQ(back->routeTable, r.routeTable);
    ASSERT_EQ(back->moved.count(42), 1u);
    EXPECT_EQ(back->moved.at(42).startTicks, 123456789012ull);
    EXPECT_EQ(back->moved.at(42).fromGroup, "/user.slice/a b");
    // No temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    std::ofstream(path) << "{\"group\": ";  // cut short by a crash of someone else's
    EXPECT_FALSE(readUndoRecord(path));
    fs::remove_all(dir);
}

TEST(InstanceNames, StablePerFolderAndApartBetweenFolders) {
    const auto a = instanceNamesFor("/opt/norvela/func");
    EXPECT_EQ(a.group, instanceNamesFor("/opt/norvela/func").group);
    const auto b = instanceNamesFor("/tmp/other/func");
    EXPECT_NE(a.group, b.group);
    EXPECT_NE(a.table, b.table);
    EXPECT_NE(a.mark, b.mark);
    EXPECT_NE(a.mark, a.bypassMark);
    EXPECT_GT(a.routeTable, 255u);  // never main, local or default
}

TEST(TableText, DivertsOnlyTheGroupAndSparesLoopbackLinesAndOwnSockets) {
    const std::string t = tableText({"kestrune_x", "unified/kestrune-x", 0x4b520001, 0x4b530001, 4000, 4001});
    EXPECT_NE(t.find("table inet kestrune_x"), std::string::npos);
    EXPECT_NE(t.find("socket cgroupv2 level 1 \"unified/kestrune-x\""), std::string::npos);
    EXPECT_NE(t.find("meta mark 0x4b530001 return"), std::string::npos);
    EXPECT_NE(t.find("127.0.0.0/8"), std::string::npos);
    EXPECT_NE(t.find("@lines return"), std::string::npos);
    EXPECT_NE(t.find("tproxy ip to 127.0.0.1:4000"), std::string::npos);
    EXPECT_NE(t.find("tproxy ip to 127.0.0.1:4001"), std::string::npos);
    EXPECT_NE(t.find("meta nfproto ipv6"), std::string::npos);
    // The mark rule comes after every exception.
    EXPECT_LT(t.find("@lines return"), t.find("meta mark set"));
}

}  // namespace
}  // namespace norvela::proxyengine::plumbing
