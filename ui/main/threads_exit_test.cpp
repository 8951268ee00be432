// The window against a service that accepts connections and never answers: every
// network call of the window runs off its thread, so it keeps repainting; and quitting
// writes the local files first and ends within seconds, with no thread left inside
// libcurl or on the freed window.
#include "app/app_folder.h"
#include "app/app_hooks.h"
#include "app/client_state.h"
#include "app/error_log.h"
#include "app/message_bus.h"
#include "app/settings.h"
#include "platform/platform.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/request_worker.h"
#include "service/test_support/stall_server.h"
#include "ui/kit/item_model.h"
#include "ui/tests/support/feature_test_support.h"
#include "ui/main/main_window_factory.h"
#include "ui/main/notice_store.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTreeView>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

namespace norvela::testing {
namespace {

namespace fs = std::filesystem;

class ThreadsExitTest : public DevServiceSuite {
protected:
    void TearDown() override
    {
        cancelAllTransfers();
        EXPECT_TRUE(waitForRequestsIdle(std::chrono::seconds(10)));
        resumeTransfers();
        MessageBus::instance().reopen();
    }
};

TEST_F(ThreadsExitTest, WindowRepaintsWhileTheServiceStalls)
{
    WindowUnderTest w(*s_service);
    StallServer stalled;
    ClientState::instance().setApiBaseUrl(stalled.wideBaseUrl());

    // Each of these used to wait on the window's thread for the service: the picture
    // code (tab and refresh button), the SMS code, the notice poll and its read mark, the
    // cooperation QR picture.
    click(w.dlg(), "ID_btn_movereg");
    click(w.dlg(), "ID_ChangeCode");
    setEditText(w.dlg(), "ID_PhoneNum", QStringLiteral("13800000000"));
    setEditText(w.dlg(), "ID_BtnpictureCheck", QStringLiteral("1234"));
    click(w.dlg(), "ID_PhoneCode");
    w->noticeBoard().startPoller();  // polls now
    NoticeStore::instance().lastReply =
        *parseJson(R"({"ret":0,"ret_data":[{"id":7,"read":0,"title":"t","content":"c","create_time":"x"}]})");
    w->noticeBoard().rebuildMessageList();
    auto* view = w->elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"));
    ASSERT_NE(view, nullptr);
    view->expand(w->noticeBoard().messages().index(0, 0));
    w->noticeBoard().setQrPictureUrl(stalled.baseUrl() + "/qr.png");
    w->noticeBoard().downloadQrPicture();
    ASSERT_TRUE(waitUntil([&] { return stalled.connectionCount() >= 6; }, 10000)) << stalled.connectionCount();

    // All six requests are still waiting for the service, and the window paints.
    PaintCounter counter;
    w->window()->installEventFilter(&counter);
    w->window()->update();
    EXPECT_TRUE(waitUntil([&] { return counter.paints > 0; }, 5000));
    EXPECT_EQ(runningRequestCount(), 6);
    w->window()->removeEventFilter(&counter);
    EXPECT_EQ(labelText(w.dlg(), "ID_regerrortext"), QString());  // nothing answered yet

    cancelAllTransfers();
    EXPECT_TRUE(waitForRequestsIdle(std::chrono::seconds(10)));
    resumeTransfers();
    QCoreApplication::processEvents();
    ClientState::instance().setApiBaseUrl(s_service->baseUrl());
}

// What the exit sequence has written when the sign-out reaches the service.
struct FilesAtSignOut {
    std::atomic<bool> seen{false};
    std::atomic<bool> settings{false};
    std::atomic<bool> errorLog{false};
    std::atomic<bool> selection{false};
};

TEST_F(ThreadsExitTest, QuitWhileTheServiceStallsWritesTheFilesFirstAndEndsInSeconds)
{
    const std::string folder = appFolder();
    const std::string settings = settingsFilePath();
    const std::string errorLog = platform::joinPath(folder, kErrorLogFileName);
    const std::string selection = platform::joinPath(folder, "selection-marker");
    for (const auto& f : {settings, errorLog, selection}) fs::remove(f);

    FilesAtSignOut at;
    StallServer stalled([&](const std::string& request) {
        if (request.find("login_out") == std::string::npos) return;
        at.settings = fs::exists(settings);
        at.errorLog = fs::exists(errorLog);
        at.selection = fs::exists(selection);
        at.seen = true;
    });
    resetClientState(stalled.wideBaseUrl());
    ClientState::instance().userName = "keep-this-name";

    // A window whose start-up loader is stuck in the stalled service, with request
    // workers waiting there too.
    LoginDlgServices services;
    services.payWebEnabled = false;
    services.resolveBaseUrl = [] {};  // keeps the stalled service as the base URL
    auto dlg = std::make_unique<CLoginDlg>(services);
    ASSERT_TRUE(dlg->initialise());
    startHeartbeat();
    startUserInfo();
    ASSERT_TRUE(waitUntil([&] { return stalled.connectionCount() >= 3; }, 10000));
    EXPECT_FALSE(dlg->loaderFinished());

    AppHooks hooks;
    hooks.signOut = [] { requestSignOutAtExit(); };
    hooks.writeSelectionFile = [&] { std::ofstream(selection) << "[]"; };
    std::unique_ptr<QWidget> window = dlg->takeWindow();
    CLoginDlg* raw = dlg.release();  // the window owns it now
    raw->closeMainWindow();          // the loop ends: OnWndDestroy has run
    bool released = false;

    const auto start = std::chrono::steady_clock::now();
    runExitSequence(hooks, std::move(window), [&] { released = true; });
    const auto took = std::chrono::steady_clock::now() - start;
    curl_global_init(CURL_GLOBAL_ALL);  // the sequence cleaned libcurl up; later tests need it

    // Seconds, not the minutes of ten-second attempts against a silent service.
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(released);
    EXPECT_EQ(runningRequestCount(), 0);
    ASSERT_TRUE(at.seen) << "the sign-out never reached the service";
    EXPECT_TRUE(at.settings);
    EXPECT_TRUE(at.errorLog);
    EXPECT_TRUE(at.selection);
    std::ifstream in(settings);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("username keep-this-name"), std::string::npos) << content;
    ClientState::instance().userName.clear();
}

}  // namespace
}  // namespace norvela::testing
