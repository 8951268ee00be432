// The phonebook entry's bytes for each mode, read back at the system's offsets.
#include "vpn/ras_entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace norvela::vpn::ras {
namespace {

// Copies the bytes instead of casting the pointer, so the read is valid for any offset and breaks
// no aliasing rule. The caller keeps offset + 4 within the entry.
Dword dwordAt(const RasEntryW& e, std::size_t offset) {
    Dword v = 0;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&e) + offset, sizeof v);
    return v;
}

// Reads two bytes at a time up to a zero character. There is no other bound, so the offset must
// point at a terminated text: " " at offset 16 is read as 0x0020, then 0x0000.
std::u16string textAt(const RasEntryW& e, std::size_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(&e) + offset;
    std::u16string s;
    for (;; p += 2) {
        char16_t c = 0;
        std::memcpy(&c, p, 2);
        if (!c) return s;
        s.push_back(c);
    }
}

// Checks fixed offsets rather than member names, so a change in packing or field order fails here
// even when the code still compiles.
TEST(RasEntry, BytesOfEveryMode) {
    struct Case {
        VpnProtocol protocol;
        Dword options;
        Dword strategy;
    };
    // L2TP and PPTP share the options word and differ in the strategy, 3 against 1; IKEv2 has its
    // own value for both.
    for (const Case& c : {Case{VpnProtocol::L2tp, 0x24000114, 3}, Case{VpnProtocol::Pptp, 0x24000114, 1},
                          Case{VpnProtocol::Ikev2, 0x04021110, 7}}) {
        SCOPED_TRACE(static_cast<int>(c.protocol));
        const RasEntryW e = buildEntry({u"tovasker_connect", u"127.0.1.1", c.protocol}, 5680);
        EXPECT_EQ(dwordAt(e, 0), 5680u);
        EXPECT_EQ(dwordAt(e, 4), c.options);
        EXPECT_EQ(dwordAt(e, 8), 86u);
        EXPECT_EQ(dwordAt(e, 12), 86u);
        EXPECT_EQ(textAt(e, 16), u" ");
        // The text at 16 has room for 11 characters with its terminator, 22 bytes, which puts this
        // one at 38, an offset that is not a multiple of four.
        EXPECT_EQ(textAt(e, 38), u"127.0.1.1");
        for (std::size_t off = 296; off < 324; off += 4) EXPECT_EQ(dwordAt(e, off), 0u) << off;  // addresses, frame
        EXPECT_EQ(dwordAt(e, 324), 4u);   // IP
        EXPECT_EQ(dwordAt(e, 328), 1u);   // PPP
        EXPECT_EQ(textAt(e, 332), u"");   // script
        EXPECT_EQ(textAt(e, 1892), u"vpn");
        EXPECT_EQ(textAt(e, 1926), u"RAS VPN Line 0");
        EXPECT_EQ(dwordAt(e, 3456), 0u);  // channels
        EXPECT_EQ(dwordAt(e, 3484), 10u);
        EXPECT_EQ(dwordAt(e, 3488), 120u);
        EXPECT_EQ(dwordAt(e, 3496), 2u);  // VPN
        EXPECT_EQ(dwordAt(e, 4044), c.strategy);
        EXPECT_EQ(dwordAt(e, 4048), 0x16Fu);
        EXPECT_EQ(dwordAt(e, 5608), 3u);
        EXPECT_EQ(dwordAt(e, 5612), 60u);
    }
}

// Compares whole entries word by word and collects the offsets that differ, so an unintended
// change in one mode shows up as an extra offset in the list.
TEST(RasEntry, OnlyTheListedFieldsAreSet) {
    const RasEntryW l2tp = buildEntry({u"tovasker_connect", u"a", VpnProtocol::L2tp}, 5680);
    const RasEntryW pptp = buildEntry({u"tovasker_connect", u"a", VpnProtocol::Pptp}, 5680);
    const RasEntryW ikev2 = buildEntry({u"tovasker_connect", u"a", VpnProtocol::Ikev2}, 5680);
    std::vector<std::size_t> l2tpVsPptp, l2tpVsIkev2;
    for (std::size_t off = 0; off < kEntrySize; off += 4) {
        if (dwordAt(l2tp, off) != dwordAt(pptp, off)) l2tpVsPptp.push_back(off);
        if (dwordAt(l2tp, off) != dwordAt(ikev2, off)) l2tpVsIkev2.push_back(off);
    }
    EXPECT_EQ(l2tpVsPptp, std::vector<std::size_t>{4044}) << "switching the radio changes only the strategy";
    EXPECT_EQ(l2tpVsIkev2, (std::vector<std::size_t>{4, 4044})) << "IKEv2: strategy and options word";
    // Everything past the redial pause (the IPv6 fields and metrics) stays zero.
    for (std::size_t off = 5616; off < kEntrySize; off += 4) EXPECT_EQ(dwordAt(l2tp, off), 0u) << off;
}

// The size word is the smaller of the size handed in and 5680, with 0 taken as "not known": 5428
// stays 5428, while 6724 and 0 both give 5680.
TEST(RasEntry, SizeWordNeverExceedsTheBufferHandedOver) {
    const EntrySettings s{u"tovasker_connect", u"a", VpnProtocol::L2tp};
    EXPECT_EQ(buildEntry(s, 5680).dwSize, 5680u);
    EXPECT_EQ(buildEntry(s, 5428).dwSize, 5428u);  // an older system's size
    EXPECT_EQ(buildEntry(s, 6724).dwSize, 5680u);  // a newer system's longer entry
    EXPECT_EQ(buildEntry(s, 0).dwSize, 5680u);
}

TEST(RasDialParams, SizesByWindowsVersionAndTexts) {
    // These figures hold for 4-byte pointers only. The size grows by 8 at version 5.1 and again at
    // 6.1, so 6.0 still has 2104; the minor number matters.
    if (sizeof(void*) == 4) {
        EXPECT_EQ(dialParamsSize(3, 51), 2096u);
        EXPECT_EQ(dialParamsSize(4, 0), 2096u);
        EXPECT_EQ(dialParamsSize(5, 1), 2104u);
        EXPECT_EQ(dialParamsSize(6, 0), 2104u);
        EXPECT_EQ(dialParamsSize(6, 1), 2112u);
        EXPECT_EQ(dialParamsSize(10, 0), 2112u);
    }
    // The newest version uses the whole structure, whatever the pointer size.
    EXPECT_EQ(dialParamsSize(10, 0), sizeof(RasDialParamsW));
    DialParams d{u"tovasker_connect", u"127.0.1.1", u"", u"demo_vip", SecretWide(std::u16string_view(u"pw")), u""};
    const RasDialParamsW p = buildDialParams(d, 2112);
    EXPECT_EQ(std::u16string(p.szEntryName), u"tovasker_connect");
    EXPECT_EQ(std::u16string(p.szPhoneNumber), u"127.0.1.1");
    EXPECT_EQ(std::u16string(p.szUserName), u"demo_vip");
    EXPECT_EQ(std::u16string(p.szPassword), u"pw");
    EXPECT_EQ(p.szDomain[0], 0);
    d.userName = std::u16string(400, u'x');
    // 400 characters are cut to 256. Building the string from the array relies on the terminator
    // after them; without it the read would run on into the next field.
    EXPECT_EQ(std::u16string(buildDialParams(d, 2112).szUserName).size(), 256u) << "cut, terminated";
}

}  // namespace
}  // namespace norvela::vpn::ras
