// Notices and their read marks, the advert rotator, the customer-service menu and the
// update prompt against the development service.
#include "app/client_state.h"
#include "service/api_response.h"
#include "service/request_worker.h"
#include "ui/kit/item_model.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/notice_store.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QFile>
#include <QLabel>
#include <QTreeView>

#include <json/json.h>

#include <gtest/gtest.h>

namespace norvela::testing {
namespace {

// Gives each test its own program folder. The client state is shared by the whole process, so
// TearDown clears the path before the temporary folder is deleted with the fixture.
class NoticesTest : public DevServiceSuite {
protected:
    void SetUp() override { ClientState::instance().programDir = m_programDir.path().toStdString(); }
    void TearDown() override { ClientState::instance().programDir.clear(); }
    QTemporaryDir m_programDir;
};

// Follows the read mark from the row to the service and back: the first expansion clears it at
// once and sends one request, a repeated one sends nothing, and the red dot goes out when the last
// of the four notices has been opened.
TEST_F(NoticesTest, ExpandingANoticeMarksItReadOnce)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_expired"), QStringLiteral("Nv-expired-2026")));
    const ui::ItemModel& model = w->noticeBoard().messages();
    // The poll runs off the window's thread; its reply fills the list when it comes.
    ASSERT_TRUE(waitUntil([&] { return model.topCount() == 4; }));
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("@ID_ui_msgreddot")));
    const QModelIndex first = model.index(0, 0);
    EXPECT_TRUE(first.data(ui::ItemModel::MarkRole).toBool());
    EXPECT_EQ(first.data(ui::ItemModel::FieldsRole).toStringList().value(1), QStringLiteral("系统维护通知"));
    EXPECT_EQ(model.rowCount(first), 1);

    auto* view = w->elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"));
    ASSERT_NE(view, nullptr);
    // Later checks compare against this count, so requests logged earlier do not matter.
    const int before = s_service->log().count(QStringLiteral("update_notice"));
    view->expand(first);
    EXPECT_FALSE(first.data(ui::ItemModel::MarkRole).toBool());
    // The mark goes out off the window's thread.
    auto marks = [&] { return s_service->log().count(QStringLiteral("update_notice")); };
    EXPECT_TRUE(waitUntil([&] { return marks() == before + 1; }));
    // Expanding a row that is already open does nothing in a QTreeView, so it must be closed first
    // for the second expansion to be a real one.
    view->collapse(first);
    view->expand(first);
    // A second request would go out late, off this thread; without waiting for it, the unchanged
    // count would prove nothing.
    waitForRequestsIdle(std::chrono::seconds(5));
    EXPECT_EQ(marks(), before + 1);
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("@ID_ui_msgreddot")));
    // Starts at 1 because row 0 is already read. The remaining three notices bring the count from
    // before + 1 to before + 4.
    for (int i = 1; i < model.topCount(); ++i) view->expand(model.index(i, 0));
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("@ID_ui_msgreddot")));
    EXPECT_TRUE(waitUntil([&] { return marks() == before + 4; }));
    waitForRequestsIdle(std::chrono::seconds(5));

    // The service remembers: the next poll brings them back as read.
    dynamic_cast<ui::ItemModel&>(*view->model()).clear();
    w->noticeBoard().startPoller();  // running since the sign-in: polls once more now
    // The list was emptied just above, so four rows can come only from the new reply.
    ASSERT_TRUE(waitUntil([&] { return model.topCount() == 4; }));
    // The index is taken afresh, since the one held in first did not survive the clearing.
    EXPECT_FALSE(model.index(0, 0).data(ui::ItemModel::MarkRole).toBool());
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("@ID_ui_msgreddot")));
}

TEST_F(NoticesTest, RefusedNoticeReplyKeepsTheListAndTheRedDot)
{
    WindowUnderTest w(*s_service);
    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_soon"), QStringLiteral("Nv-soon-2026")));
    ASSERT_TRUE(waitUntil([&] { return w->noticeBoard().messages().topCount() == 4; }));
    // The refusal is put straight into the store and the rebuild called by hand, so the result
    // does not hang on the timer or on what the service answers.
    NoticeStore::instance().lastReply = *parseJson(R"({"ret":1,"msg":"x"})");
    w->noticeBoard().rebuildMessageList();
    EXPECT_EQ(w->noticeBoard().messages().topCount(), 4);
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("@ID_ui_msgreddot")));
}

TEST_F(NoticesTest, AdvertsRotateAndClicksCarryTheSession)
{
    WindowUnderTest w(*s_service);
    ASSERT_EQ(w->noticeBoard().adverts().entries.size(), 3u);
    // The pictures are kept at the slot's size, so a rotation only draws them.
    auto* slot = w->elementAs<QLabel>(QStringLiteral("ID_ui_adspic"));
    ASSERT_NE(slot, nullptr);
    // Compared in device-independent pixels, so the check also holds on a scaled screen, where the
    // pixmap has more real pixels than the slot.
    for (const auto& entry : w->noticeBoard().adverts().entries)
        EXPECT_EQ(entry.picture.deviceIndependentSize().toSize(), slot->contentsRect().size());
    EXPECT_TRUE(w->timers().isActive(1104));
    EXPECT_EQ(w->timers().period(1104), 5000);
    std::vector<int> shown;
    // The handler is called directly instead of waiting 5000 ms a turn. From index 0 with three
    // entries, four turns give 1, 2, 0, 1.
    for (int i = 0; i < 4; ++i) {
        w->OnWnd_Timer(1104);
        shown.push_back(w->noticeBoard().adverts().index);
    }
    EXPECT_EQ(shown, (std::vector<int>{1, 2, 0, 1}));
    // Index 1 is showing, which is the second advert. Nobody is signed in yet, so its link ends
    // without a token.
    w->OnADSLButtonUp(nullptr, nullptr);
    ASSERT_EQ(w.browserOpened.size(), 1);
    EXPECT_TRUE(w.browserOpened.back().endsWith(QStringLiteral("/pages/help?from=advert2")));

    TipAnswerer tips(2);
    ASSERT_TRUE(w.signIn(QStringLiteral("demo_vip"), QStringLiteral("Nv-vip-2026")));
    w->OnADSLButtonUp(nullptr, nullptr);
    ASSERT_EQ(w.browserOpened.size(), 2);
    // Just the end of the link is compared, so it does not matter which advert is showing after
    // the sign-in.
    EXPECT_TRUE(w.browserOpened.back().endsWith(
        QStringLiteral("&token=") + QString::fromStdString(ClientState::instance().sessionIdCopy())));
}

// The configuration and the QR picture are checked without a wait: they must be there once the
// window has been made. The pay page's picture may come later and is waited for.
TEST_F(NoticesTest, StartupConfigurationIsLoaded)
{
    WindowUnderTest w(*s_service);
    EXPECT_NE(w->payPage().pageUrl().find("/pages/pay?session_id="), std::string::npos);
    EXPECT_EQ(w->noticeBoard().coopPhone(), "400-820-5173");
    EXPECT_EQ(w->noticeBoard().feedbackCategories().size(), 4u);
    EXPECT_FALSE(w->noticeBoard().qrPicture().isNull());
    auto* bk = w->elementAs<QLabel>(QStringLiteral("@ID_shp_paybkpic"));
    ASSERT_NE(bk, nullptr);
    // The pay page's picture arrives with the start-up, and is decoded only once the page
    // is shown.
    ASSERT_TRUE(waitUntil([&] { return w->payPage().backgroundPending(); }));
    // Pending but not yet on the label: the picture has arrived, and showing the page is what
    // decodes it and ends the pending state.
    EXPECT_TRUE(bk->pixmap().isNull());
    w->showPage(4);
    EXPECT_FALSE(bk->pixmap().isNull());
    EXPECT_FALSE(w->payPage().backgroundPending());
}

TEST_F(NoticesTest, CustomerServiceRowOpensTheOnlineServiceLink)
{
    WindowUnderTest w(*s_service);
    w->OnBtnKefuList(nullptr, nullptr);
    EXPECT_TRUE(w->elements().isVisible(QStringLiteral("ID_ui_kefylist")));
    ASSERT_EQ(w->noticeBoard().serviceMenu().topCount(), 3);
    // Rows count from 0, so this is the third and last entry. Choosing it must open the link and
    // also hide the menu.
    w->OnListKefuSelect(w->noticeBoard().serviceMenu().index(2, 0));
    ASSERT_EQ(w.browserOpened.size(), 1);
    EXPECT_TRUE(w.browserOpened.front().endsWith(QStringLiteral("/pages/kefu")));
    EXPECT_FALSE(w->elements().isVisible(QStringLiteral("ID_ui_kefylist")));
}

TEST(UpdateFile, StyledJsonWithThreeKeysAndAnExtraLineBreak)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("update.ini")).toStdString();
    // The package facts are left at their empty default, which is why exactly three keys are
    // expected below.
    ASSERT_TRUE(writeUpdateFile(path, "http://127.0.0.1:1/download/norvela-1.1.0-update.tar"));
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The JSON library writes keys in sorted order, so "content" comes first, indented by three
    // spaces.
    EXPECT_TRUE(text.startsWith("{\n   \"content\""));
    // The styled form ends with one line break of its own; the second is the added one.
    EXPECT_TRUE(text.endsWith("}\n\n"));
    const auto value = parseJson(text.toStdString());
    ASSERT_TRUE(value);
    EXPECT_EQ((*value)["content"].asString(), "IP行业领跑者");
    EXPECT_EQ((*value)["title"].asString(), "软件升级");
    EXPECT_EQ((*value)["download_exe"].asString(), "http://127.0.0.1:1/download/norvela-1.1.0-update.tar");
    EXPECT_EQ(value->getMemberNames().size(), 3u);
}

TEST(ForcedUpdate, StartsTheUpdaterWithoutAskingAndEndsTheClient)
{
    // Uses a service process of its own, because the update mode is fixed by the arguments it is
    // started with.
    DevServiceProcess service({QStringLiteral("--update"), QStringLiteral("forced")});
    QTemporaryDir programDir;
    ClientState::instance().programDir = programDir.path().toStdString();
    TipAnswerer tips(2);
    WindowUnderTest w(service);
    ASSERT_TRUE(waitUntil([&] { return !w.programs.empty(); }, 5000));
    ASSERT_EQ(w.programs.size(), 1u);
    // A single element means that the updater is started by its path, with no arguments.
    ASSERT_EQ(w.programs[0].size(), 1u);
    EXPECT_EQ(w.programs[0][0], programDir.filePath(QStringLiteral("norvela-update")).toStdString());
    // The answerer would have recorded a prompt, so an empty list shows that the user was not
    // asked.
    EXPECT_TRUE(tips.texts.isEmpty());
    EXPECT_FALSE(w->windowAlive());
    EXPECT_FALSE(w->element(QStringLiteral("ID_Btn_LoginClick"))->isEnabled());
    // The client must end before it sends a login request.
    EXPECT_EQ(service.log().count(QStringLiteral("/hang/login/index")), 0);
    EXPECT_TRUE(QFile::exists(programDir.filePath(QStringLiteral("update.ini"))));
    ClientState::instance().programDir.clear();
}

TEST(OptionalUpdate, DeclinedKeepsTheClientRunning)
{
    DevServiceProcess service({QStringLiteral("--update"), QStringLiteral("optional")});
    QTemporaryDir programDir;
    ClientState::instance().programDir = programDir.path().toStdString();
    // The answer 2 declines the prompt: no program is started and the window stays alive.
    TipAnswerer tips(2);
    WindowUnderTest w(service);
    ASSERT_TRUE(waitUntil([&] { return !tips.texts.isEmpty(); }, 5000));
    EXPECT_EQ(tips.texts.front(), QStringLiteral("检测到新版本，是否立即更新？"));
    EXPECT_TRUE(w.programs.empty());
    EXPECT_TRUE(w->windowAlive());
    ClientState::instance().programDir.clear();
}

}  // namespace
}  // namespace norvela::testing
