// Form bodies: order kept, escapes decoded, malformed escapes refused.
#include "devservice/form_body.h"

#include <gtest/gtest.h>

namespace norvela::devservice {
namespace {

// One body with the pairs expected from it. The separate ok flag is needed because an empty list
// alone could mean either an accepted empty body or a refused one.
struct FormCase {
    const char* body;
    std::vector<std::pair<std::string, std::string>> fields;  // empty with ok=false: refused
    bool ok;
};

class FormBody : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormBody, Parses) {
    auto parsed = parseFormBody(GetParam().body);
    ASSERT_EQ(parsed.has_value(), GetParam().ok);
    // A refused body has been checked in full by the comparison of ok above, and there is no list
    // to look into.
    if (!parsed) return;
    // The sizes must match before the loop, which indexes the expected list by the parsed list's
    // length. Comparing by position also checks the order of the pairs.
    ASSERT_EQ(parsed->size(), GetParam().fields.size());
    for (std::size_t i = 0; i < parsed->size(); ++i) {
        EXPECT_EQ((*parsed)[i].key, GetParam().fields[i].first);
        EXPECT_EQ((*parsed)[i].value, GetParam().fields[i].second);
    }
}

// The repeated "b" shows that duplicates are kept in place, and "v=a=b" that only the first "="
// splits. The last two bodies end inside an escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormBody,
    ::testing::Values(FormCase{"", {}, true},
                      FormCase{"a=1&b=", {{"a", "1"}, {"b", ""}}, true},
                      FormCase{"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}, true},
                      FormCase{"p=a%26b%3Dc", {{"p", "a&b=c"}}, true},
                      FormCase{"p=a+b%2B", {{"p", "a b+"}}, true},
                      FormCase{"n=%E6%B8%B8%E6%88%8F", {{"n", "\xE6\xB8\xB8\xE6\x88\x8F"}}, true},
                      FormCase{"n=\xE6\xB8\xB8", {{"n", "\xE6\xB8\xB8"}}, true},  // raw UTF-8 as sent unescaped
                      FormCase{"flag&&x=1", {{"flag", ""}, {"x", "1"}}, true},
                      FormCase{"v=a=b", {{"v", "a=b"}}, true},
                      FormCase{"v=%zz", {}, false},
                      FormCase{"v=%4", {}, false},
                      FormCase{"v=%", {}, false}));

TEST(FormBodyFind, FirstOfRepeatedKey) {
    auto parsed = parseFormBody("k=1&k=2");
    ASSERT_TRUE(parsed);
    // Fatal on null, because the next line dereferences the pointer.
    ASSERT_NE(findField(*parsed, "k"), nullptr);
    EXPECT_EQ(*findField(*parsed, "k"), "1");
    EXPECT_EQ(findField(*parsed, "missing"), nullptr);
}

}  // namespace
}  // namespace norvela::devservice
