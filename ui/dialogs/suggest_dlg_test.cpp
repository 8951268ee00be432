// The feedback dialog: categories from the service, its two panels and what it sends.
#include "ui/dialogs/suggest_dlg.h"

#include "common/text_codec.h"
#include "ui/tests/support/feature_test_support.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

namespace norvela::testing {
namespace {

using Params = SuggestDlg::Params;

// Same names and order as the dialog's defaults with ids 1 to 4, so the second radio,
// "@ID_rad_sugstIP", sends 2.
std::map<std::int64_t, std::string> serviceCategories()
{
    return {{1, utf8ToAnsi("游戏缺失")}, {2, utf8ToAnsi("IP问题")}, {3, utf8ToAnsi("使用问题")}, {4, utf8ToAnsi("其他问题")}};
}

// Opens the dialog, lets `drive` work on it, and returns what was sent.
std::vector<Params> runDialog(const std::map<std::int64_t, std::string>& categories,
                              const std::function<void(QDialog*)>& drive)
{
    // Keeps every call of the sender, so a test can tell one request from none or two.
    std::vector<Params> sent;
    SuggestDlg dlg;
    dlg.setCategories(categories);
    dlg.setSender([&](const Params& p) { sent.push_back(p); });
    // The callback works while showModal is still running; showModal returns only once the dialog
    // has closed.
    EXPECT_TRUE(dlg.showModal(nullptr, [&](QDialog* d) {
        drive(d);
        // A drive that does not commit would leave the modal dialog open and the test waiting.
        // Rejecting it sends nothing, so the result is then empty.
        if (d->isVisible()) d->reject();
    }));
    return sent;
}

// Gives null when no child has both this object name and type T; the callers use the result
// unchecked, so id and type have to match the layout.
template <class T>
T* child(QDialog* d, const char* id)
{
    return d->findChild<T*>(QString::fromLatin1(id));
}

// One row of user input and the exact parameters it must produce. Both text fields are filled in
// every row, whichever category is chosen, and mobile false leaves the preselected "端游" alone.
struct CommitCase {
    const char* radio;
    const char* gameName;
    bool mobile;
    const char* content;
    Params expected;
};

class FeedbackCommit : public ::testing::TestWithParam<CommitCase> {};

TEST_P(FeedbackCommit, SendsTheParametersOfTheChosenCategory)
{
    const CommitCase& c = GetParam();
    auto sent = runDialog(serviceCategories(), [&](QDialog* d) {
        // The radio comes first because choosing a category other than the game one empties the
        // name field. The name set afterwards then still holds whatever the row asks for at the
        // commit.
        child<QAbstractButton>(d, c.radio)->click();
        child<QLineEdit>(d, "@ID_edt_sgstgamename")->setText(QString::fromUtf8(c.gameName));
        if (c.mobile) child<QAbstractButton>(d, "@ID_rad_sgstmovegame")->click();
        child<QPlainTextEdit>(d, "@ID_edt_sugstcontent")->setPlainText(QString::fromUtf8(c.content));
        child<QAbstractButton>(d, "@ID_btn_sugstcommit")->click();
        // The commit itself closed the dialog, so runDialog has nothing left to reject.
        EXPECT_FALSE(d->isVisible());
    });
    // Stops the test here when nothing was sent, before sent[0] would read past an empty vector.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.expected);
}

// The first row's "ignored" and the third row's "text" must not go out, because the game category
// never sends content. The third row has no game name either and so sends only the category,
// whereas the fifth still sends content as an empty string.
INSTANTIATE_TEST_SUITE_P(
    Categories, FeedbackCommit,
    ::testing::Values(
        CommitCase{"@ID_rad_sugstgame", "原神", true, "ignored",
                   {{u"category", u"1"}, {u"game_name", u"原神"}, {u"type", u"手游"}}},
        CommitCase{"@ID_rad_sugstgame", "英雄联盟", false, "", {{u"category", u"1"}, {u"game_name", u"英雄联盟"}, {u"type", u"端游"}}},
        CommitCase{"@ID_rad_sugstgame", "", false, "text", {{u"category", u"1"}}},
        CommitCase{"@ID_rad_sugstIP", "", false, "线路很卡", {{u"category", u"2"}, {u"content", u"线路很卡"}}},
        CommitCase{"@ID_rad_sugstUse", "", false, "", {{u"category", u"3"}, {u"content", u""}}},
        CommitCase{"@ID_rad_sugstother", "", false, "建议", {{u"category", u"4"}, {u"content", u"建议"}}}));

TEST(Feedback, SwitchingAwayFromGameMissingEmptiesTheGameNameAndSwapsPanels)
{
    runDialog(serviceCategories(), [](QDialog* d) {
        auto* game = child<QWidget>(d, "@ID_ui_sugstgame");
        auto* other = child<QWidget>(d, "@ID_ui_sugstother");
        // isVisibleTo(d) asks whether the panel would show when the dialog does, so the answer
        // depends on the panel's own hidden state and not on the dialog being on screen.
        EXPECT_TRUE(game->isVisibleTo(d));
        EXPECT_FALSE(other->isVisibleTo(d));
        // The field needs some text before the switch, or the check for an empty name would pass
        // without any clearing.
        child<QLineEdit>(d, "@ID_edt_sgstgamename")->setText(QStringLiteral("原神"));
        child<QAbstractButton>(d, "@ID_rad_sugstIP")->click();
        EXPECT_TRUE(child<QLineEdit>(d, "@ID_edt_sgstgamename")->text().isEmpty());
        EXPECT_FALSE(game->isVisibleTo(d));
        EXPECT_TRUE(other->isVisibleTo(d));
    });
}

TEST(Feedback, ServiceNamesReplaceTheDefaultsAndChooseTheFirstPanel)
{
    // Two entries for four radios: id 5 lands on the first and 6 on the second, while the third
    // keeps its default name. The first radio is then no longer the game category, so the
    // free-text panel opens.
    std::map<std::int64_t, std::string> cats{{5, utf8ToAnsi("充值问题")}, {6, utf8ToAnsi("游戏缺失")}};
    auto sent = runDialog(cats, [](QDialog* d) {
        EXPECT_EQ(child<QAbstractButton>(d, "@ID_rad_sugstgame")->text(), QStringLiteral("充值问题"));
        EXPECT_EQ(child<QAbstractButton>(d, "@ID_rad_sugstIP")->text(), QStringLiteral("游戏缺失"));
        EXPECT_EQ(child<QAbstractButton>(d, "@ID_rad_sugstUse")->text(), QStringLiteral("使用问题"));
        EXPECT_FALSE(child<QWidget>(d, "@ID_ui_sugstgame")->isVisibleTo(d));
        EXPECT_TRUE(child<QWidget>(d, "@ID_ui_sugstother")->isVisibleTo(d));
        // No radio is clicked, so the 5 expected below comes from the selection setUp made.
        child<QPlainTextEdit>(d, "@ID_edt_sugstcontent")->setPlainText(QStringLiteral("a"));
        child<QAbstractButton>(d, "@ID_btn_sugstcommit")->click();
    });
    ASSERT_EQ(sent.size(), 1u);
    // The service's own id for the category goes out.
    EXPECT_EQ(sent[0], (Params{{u"category", u"5"}, {u"content", u"a"}}));
}

// A typed game name is never dropped: what is sent follows the panel the user filled,
// and the category is the service's id of the checked radio (1 to 4 without a list).
struct GameNameCase {
    // Becomes part of the test's name, so it has to be unique among the rows and may hold only
    // letters, digits and underscores.
    const char* name;
    std::map<std::int64_t, std::string> categories;
    // The radio that reads "游戏缺失" once the row's list is applied, which is not always the first.
    const char* radio;
    Params expected;
};

class FeedbackGameName : public ::testing::TestWithParam<GameNameCase> {};

TEST_P(FeedbackGameName, IsSentWithTheServiceIdOfTheCheckedRadio)
{
    const GameNameCase& c = GetParam();
    auto sent = runDialog(c.categories, [&](QDialog* d) {
        child<QAbstractButton>(d, c.radio)->click();
        // Checked before typing: the game panel has to be open whether the click changed the
        // category or the radio was already the chosen one.
        EXPECT_TRUE(child<QWidget>(d, "@ID_ui_sugstgame")->isVisibleTo(d));
        child<QLineEdit>(d, "@ID_edt_sgstgamename")->setText(QStringLiteral("原神"));
        child<QAbstractButton>(d, "@ID_rad_sgstmovegame")->click();
        child<QAbstractButton>(d, "@ID_btn_sugstcommit")->click();
    });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], c.expected);
}

// In the first row the game category is second in the list, so the second radio carries id 6 and
// that number goes out. In the second row it is first with id 10, and without a list the first
// radio keeps its default 1.
INSTANTIATE_TEST_SUITE_P(
    Lists, FeedbackGameName,
    ::testing::Values(
        GameNameCase{"ServiceIdsNotOneToFour", {{5, utf8ToAnsi("充值问题")}, {6, utf8ToAnsi("游戏缺失")}},
                     "@ID_rad_sugstIP", {{u"category", u"6"}, {u"game_name", u"原神"}, {u"type", u"手游"}}},
        GameNameCase{"GameMissingFirstWithId10", {{10, utf8ToAnsi("游戏缺失")}, {11, utf8ToAnsi("其他")}},
                     "@ID_rad_sugstgame", {{u"category", u"10"}, {u"game_name", u"原神"}, {u"type", u"手游"}}},
        GameNameCase{"NoServiceList", {}, "@ID_rad_sugstgame",
                     {{u"category", u"1"}, {u"game_name", u"原神"}, {u"type", u"手游"}}}),
    [](const ::testing::TestParamInfo<GameNameCase>& i) { return std::string(i.param.name); });

// An empty list skips the renaming, so the fourth radio keeps its default text and sends its
// position, 4.
TEST(Feedback, WithoutServiceCategoriesTheDefaultsSendTheirNumbers)
{
    auto sent = runDialog({}, [](QDialog* d) {
        EXPECT_EQ(child<QAbstractButton>(d, "@ID_rad_sugstgame")->text(), QStringLiteral("游戏缺失"));
        EXPECT_EQ(child<QAbstractButton>(d, "@ID_rad_sugstother")->text(), QStringLiteral("其他问题"));
        child<QAbstractButton>(d, "@ID_rad_sugstother")->click();
        child<QPlainTextEdit>(d, "@ID_edt_sugstcontent")->setPlainText(QStringLiteral("b"));
        child<QAbstractButton>(d, "@ID_btn_sugstcommit")->click();
    });
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Params{{u"category", u"4"}, {u"content", u"b"}}));
}

TEST(Feedback, CommitReachesTheService)
{
    DevServiceProcess service;
    resetClientState(service.baseUrl());
    // Built directly and not through runDialog, which would replace the sender; here the
    // constructor's own sender has to run and start the real request.
    SuggestDlg dlg;
    dlg.setCategories(serviceCategories());
    ASSERT_TRUE(dlg.showModal(nullptr, [](QDialog* d) {
        child<QAbstractButton>(d, "@ID_rad_sugstother")->click();
        child<QPlainTextEdit>(d, "@ID_edt_sugstcontent")->setPlainText(QStringLiteral("客户端很好用"));
        child<QAbstractButton>(d, "@ID_btn_sugstcommit")->click();
    }));
    // showModal tells nothing about the request's outcome, so the proof is taken from the
    // service's log.
    EXPECT_FALSE(service.waitForLog(QRegularExpression(QStringLiteral("(/hang/newpc/feedback -> ret 0)"))).isEmpty());
}

}  // namespace
}  // namespace norvela::testing
