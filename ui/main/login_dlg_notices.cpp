// The update prompt and the version check, the pay page's picture download, and the
// handlers of notices, adverts and the customer-service menu, forwarded to the window's
// NoticeBoard, which owns their state.
#include "ui/main/login_dlg.h"

#include "app/app_folder.h"
#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/update_signature.h"
#include "app/debug_log.h"
#include "platform/file_replace.h"
#include "platform/platform.h"
#include "platform/process_list.h"
#include "platform/process_runner.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/transfer_policy.h"
#include "ui/dialogs/coop_dialog.h"
#include "ui/dialogs/suggest_dlg.h"
#include "ui/kit/item_model.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/notice_store.h"
#include "ui/main/signin_flow.h"
#include "ui/main/window_messages.h"
#include "updater/update_manifest.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QMessageBox>
#include <QTreeView>

#include <json/json.h>

#include <fstream>

namespace norvela {

// The hand-over file for the updater: the styled writer's form (three blanks of indent,
// members in key order) followed by one more line break.
bool writeUpdateFile(const std::string& path, const std::string& downloadUrl, const UpdatePackageFacts& facts)
{
    Json::Value root(Json::objectValue);
    // The texts go in as UTF-8 so the file is valid JSON for any reader; the writer
    // escapes nothing that a JSON reader does not read back.
    root["content"] = "IP行业领跑者";
    root["download_exe"] = ansiToUtf8(downloadUrl);
    root["title"] = "软件升级";
    if (!facts.version.empty()) root["version"] = facts.version;
    if (!facts.size.empty()) root["size"] = facts.size;
    if (!facts.sha256.empty()) root["sha256"] = facts.sha256;
    if (!facts.signature.empty()) root["signature"] = facts.signature;
    Json::StyledWriter writer;
    const bool written =
        platform::replaceFileContent(path, writer.write(root) + "\n", platform::FileAccess::OwnerOnly);
    if (!written) debugOutput("cannot write " + path);
    return written;
}

// ---------------------------------------------------------------------------------
// Version check and update prompt

bool CLoginDlg::checkForNewVersion()
{
    return checkVersion();
}

bool CLoginDlg::checkVersion()
{
    const VersionReply r = readVersionReply(requestVersion());
    if (!r.parsed || !r.retOk || !r.newerVersion) return false;
    const std::string dir = m_programDir.empty() ? ClientState::instance().programDir : m_programDir;
    // A service that names the version it offers is not believed when that version is not
    // newer than the installed one: the updater would refuse it anyway, and a forced
    // "update" to the same version would stop the client at every start.
    if (!r.version.empty()) {
        const auto order = compareVersions(r.version, updater::installedVersion(dir));
        if (order && *order <= 0) return false;
    }
    // Beside the program only when that folder is the user's alone; the updater looks in
    // the same one folder of the user's files.
    const std::string handOverDir = platform::folderIsUsersAlone(dir) ? dir : appFolder();
    if (!r.downUrl.empty())
        writeUpdateFile(platform::joinPath(handOverDir, "update.ini"), r.downUrl,
                        UpdatePackageFacts{r.version, r.size, r.sha256, r.signature});
    MessageBus::instance().post(wm::kMsgFindNewVersion, r.forced ? 1 : 0, 0);
    return r.forced;
}

std::intptr_t CLoginDlg::OnFindNewVersion(std::uintptr_t wParam, std::intptr_t)
{
    const bool forced = wParam == 1;
    if (!forced && showTipChoice(QStringLiteral("检测到新版本，是否立即更新？"), QStringLiteral("确定"),
                                 QStringLiteral("取消")) != 1)
        return 0;
    if (startUpdater()) {
        quitApplication();
        return 0;
    }
    // No updater: this version stays usable. A forced update had stopped the loader before
    // its remaining steps; they run now so the user can still sign in.
    if (forced) {
        if (m_loader.joinable()) m_loader.join();  // it ended right after posting this message
        m_loaderDone = false;
        m_loader = std::thread([this] { runLoaderAfterVersionCheck(); });
    }
    return 0;
}

bool CLoginDlg::startUpdater()
{
    // The updater is a program of our own folder: started as a program with an argument
    // vector, never handed to the browser opener.
    const std::string dir = m_programDir.empty() ? ClientState::instance().programDir : m_programDir;
    const std::vector<std::string> args{platform::joinPath(dir, platform::programFileName("norvela-update"))};
    platform::RunOptions options;
    options.showWindow = true;  // the updater is a wizard the user works with
    options.workDir = dir;
    const bool started = m_services.startProgram ? m_services.startProgram(args) : platform::runHidden(args, options) >= 0;
    if (!started) {
        if (m_services.messageBox) m_services.messageBox(QStringLiteral("启动更新程序失败"), QStringLiteral("error"));
        else QMessageBox::warning(nullptr, QStringLiteral("error"), QStringLiteral("启动更新程序失败"));
    }
    return started;
}

// ---------------------------------------------------------------------------------
// Start-up configuration, pictures and adverts

void CLoginDlg::fetchPictureStream()
{
    loadPayBackground();
}

void CLoginDlg::loadPayBackground()
{
    const auto url = readBannerPictureUrl(requestBannerPictureInfo());
    if (!url || url->empty()) return;
    startBannerPictureDownload(ansiToWide(*url));
}

std::intptr_t CLoginDlg::OnGetStreamInfo(std::uintptr_t wParam, std::intptr_t)
{
    const auto result = takeRequestResult(wParam);
    if (!result) return 0;
    // The picture belongs to the pay page: it is kept as it came and decoded when the page
    // is shown, so a start-up that never opens the page neither waits for the decoding nor
    // holds the decoded picture.
    m_pay->setBackground(QByteArray(reinterpret_cast<const char*>(result->data.data()),
                                    static_cast<qsizetype>(result->data.size())));
    return 0;
}

// ---------------------------------------------------------------------------------
// Notices, adverts and the customer-service menu: forwarded to the NoticeBoard

bool CLoginDlg::OnADSLButtonUp(QWidget*, QEvent*)
{
    m_notices->advertClicked();
    return true;
}

void CLoginDlg::OnLVMsgExpand(const QModelIndex& index)
{
    m_notices->noticeExpanded(index);
}

bool CLoginDlg::OnBtnKefuList(QWidget*, QEvent*)
{
    m_notices->showServiceMenu();
    return true;
}

bool CLoginDlg::OnKefuListLeave(QWidget*, QEvent*)
{
    m_notices->hideServiceMenu();
    return false;
}

void CLoginDlg::OnListKefuSelect(const QModelIndex& index)
{
    m_notices->serviceMenuSelected(index);
}

}  // namespace norvela
