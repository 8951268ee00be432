// Notices, the message page, the customer-service list, the advert rotator and the
// update prompt, with the start-up loader's steps that fetch their data.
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

namespace {

constexpr std::size_t kPictureReadLimit = 10240;

QPixmap pictureFrom(const std::vector<std::uint8_t>& bytes, std::size_t limit)
{
    QPixmap picture;
    const std::size_t size = std::min(bytes.size(), limit);
    picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()), static_cast<uint>(size));
    return picture;
}

}  // namespace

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

void CLoginDlg::setupMessagePage()
{
    if (auto* view = elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"))) {
        view->setModel(m_msgModel.get());
        view->setItemDelegate(new MessageListDelegate(view));  // owned by the view
        view->setHeaderHidden(true);
        // One notice is one row across the list: the model's other fields are drawn
        // by the delegate, not as columns of their own.
        for (int column = 1; column < m_msgModel->columnCount(); ++column) view->setColumnHidden(column, true);
        view->setUniformRowHeights(false);
        view->setRootIsDecorated(false);
        view->setIndentation(0);
        view->setExpandsOnDoubleClick(false);
        view->setMouseTracking(true);
        connect(view, &QTreeView::expanded, this, [this](const QModelIndex& i) { OnLVMsgExpand(i); });
        // A click on a notice opens or closes it.
        connect(view, &QTreeView::clicked, this, [view](const QModelIndex& i) {
            if (i.parent().isValid()) return;
            view->setExpanded(i, !view->isExpanded(i));
        });
    }
    bindElement(QStringLiteral("@ID_btn_msgclose"), ui::UiEvent::Click, &CLoginDlg::OnBtnClickCommon);
}

void CLoginDlg::setupNoticeElements()
{
    m_msgModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name1"), QStringLiteral("name2"),
                                                             QStringLiteral("name3"), QStringLiteral("name4")});
    m_kefuModel = std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name"), QStringLiteral("name1")});
    for (const char* row : {"问题反馈", "商业合作", "在线客服"}) {
        ui::ItemRow r;
        r.fields << QString::fromUtf8(row);
        m_kefuModel->addRow(std::move(r));
    }
    if (auto* view = elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"))) {
        view->setModel(m_kefuModel.get());
        view->setItemDelegate(new ui::TemplateDelegate(QStringLiteral("list_kefu_tmp.xml"), view));  // owned by the view
        view->setMouseTracking(true);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        connect(view, &QAbstractItemView::clicked, this, [this](const QModelIndex& i) { OnListKefuSelect(i); });
    }
    bindElement(QStringLiteral("ID_btn_keful"), ui::UiEvent::Click, &CLoginDlg::OnBtnKefuList);
    bindElement(QStringLiteral("ID_ui_kefylist"), ui::UiEvent::MouseLeave, &CLoginDlg::OnKefuListLeave);
    bindElement(QStringLiteral("ID_ui_adspic"), ui::UiEvent::LButtonUp, &CLoginDlg::OnADSLButtonUp);
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), false);
    if (auto* ads = elementAs<QLabel>(QStringLiteral("ID_ui_adspic"))) {
        ads->setScaledContents(true);
        // Until an advert has loaded the slot shows the product's own line, and it is
        // not a link.
        ads->setAlignment(Qt::AlignCenter);
        ads->setText(QStringLiteral("Norvela  稳定 · 低延迟 · 多线路"));
        ads->setCursor(Qt::ArrowCursor);
    }

    m_noticeTimer = new QTimer(this);
    m_noticeTimer->setInterval(600000);
    connect(m_noticeTimer, &QTimer::timeout, this, [this] { pollNotices(); });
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

void CLoginDlg::fetchStartupConfig()
{
    loadStartupConfig();
}

void CLoginDlg::loadStartupConfig()
{
    const InitialReply r = readInitialReply(requestInitial());
    if (!r.parsed || !r.retOk) return;
    m_pay->setPageUrl(r.payUrl);
    m_coopPhone = r.kefuPhone;
    m_serviceLink = r.kefuQqLink;
    m_qrPictureUrl = r.kefuQrUrl;
    for (const FeedbackCategory& c : r.categories) m_feedbackCategories[c.id] = c.name;
}

void CLoginDlg::downloadCooperationQr()
{
    downloadQrPicture();
}

void CLoginDlg::downloadQrPicture()
{
    if (m_qrPictureUrl.empty()) return;
    runOffWindow([url = ansiToWide(m_qrPictureUrl)] { return GetRaw(url); },
                 [](CLoginDlg& dlg, std::optional<std::vector<std::uint8_t>> bytes) {
                     if (bytes) dlg.m_qrPicture = pictureFrom(*bytes, kPictureReadLimit);
                 });
}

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

void CLoginDlg::fetchAdverts()
{
    loadAdverts();
}

void CLoginDlg::loadAdverts()
{
    const AdvertReply r = readAdvertReply(requestAdverts());
    if (r.parsed && !r.retOk) return;
    for (const Advert& a : r.adverts) {
        auto bytes = GetRaw(ansiToWide(a.imgUrl));
        if (!bytes || bytes->empty()) continue;
        // Pixmaps belong to the window's thread; the loader decodes to an image.
        QImage image;
        if (!image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<int>(bytes->size())))
            continue;
        m_loadedAdverts.emplace_back(std::move(image), a.url);
    }
}

void CLoginDlg::measureAdvertSlot()
{
    const auto* ads = elementAs<QLabel>(QStringLiteral("ID_ui_adspic"));
    const QSize slot = ads ? ads->contentsRect().size() * ads->devicePixelRatio() : QSize();
    const std::lock_guard guard(m_advertSlotLock);
    m_advertSlot = slot;
}

void CLoginDlg::fitLoadedAdverts()
{
    // The first smooth scaling of a run sets up Qt's painting threads: the loader calls this
    // first, below the window's priority, so the window's thread meets none at message 2068.
    QSize slot;
    {
        const std::lock_guard guard(m_advertSlotLock);
        slot = m_advertSlot;
    }
    if (slot.isEmpty()) return;
    for (auto& entry : m_loadedAdverts) {
        QImage& image = entry.first;
        if (image.size() != slot) image = image.scaled(slot, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
}

void CLoginDlg::startAdvertRotator()
{
    // Each picture is kept at the slot's size: the label then draws it as it is, where a
    // larger picture costs a smooth scaling and two more copies at every rotation.
    fitLoadedAdverts();  // nothing left to do once the loader has fitted them
    const auto* ads = elementAs<QLabel>(QStringLiteral("ID_ui_adspic"));
    const qreal ratio = ads ? ads->devicePixelRatio() : 1.0;
    for (auto& [image, link] : m_loadedAdverts) {
        QPixmap picture = QPixmap::fromImage(std::move(image));
        picture.setDevicePixelRatio(ratio);
        m_adverts.entries.push_back({std::move(picture), link});
    }
    m_loadedAdverts.clear();
    m_loadedAdverts.shrink_to_fit();
    m_adverts.index = 0;
    if (!m_adverts.entries.empty()) showAdvert(0);
    m_timers.start(wm::kTimerAdvert, 5000);
}

void CLoginDlg::showAdvert(int index)
{
    if (index < 0 || index >= static_cast<int>(m_adverts.entries.size())) return;
    // Only the picture's own label is repainted, and only when the picture changes: a
    // single advert rotates onto itself every five seconds.
    if (auto* ads = elementAs<QLabel>(QStringLiteral("ID_ui_adspic"))) {
        const QPixmap& picture = m_adverts.entries[index].picture;
        if (ads->pixmap().cacheKey() != picture.cacheKey()) ads->setPixmap(picture);
        if (ads->cursor().shape() != Qt::PointingHandCursor) ads->setCursor(Qt::PointingHandCursor);
    }
}

void CLoginDlg::onAdvertTimer()
{
    if (m_adverts.entries.empty() || !m_elements.isVisible(QStringLiteral("ID_ui_adspic"))) return;
    const int count = static_cast<int>(m_adverts.entries.size());
    m_adverts.index = (m_adverts.index + 1) % count;
    showAdvert(m_adverts.index);
}

void CLoginDlg::setAdvertSession(const std::string& sessionId)
{
    m_adverts.sessionId = sessionId;
}

bool CLoginDlg::OnADSLButtonUp(QWidget*, QEvent*)
{
    if (m_adverts.entries.empty()) return true;
    const int index = std::clamp(m_adverts.index, 0, static_cast<int>(m_adverts.entries.size()) - 1);
    // The session goes only to the service's own pages, never to a host an advert names.
    openInBrowser(advertLinkWithToken(m_adverts.entries[index].link, m_adverts.sessionId));
    return true;
}

// ---------------------------------------------------------------------------------
// Notices

void CLoginDlg::startNoticePoller()
{
    if (!m_noticeTimer->isActive()) m_noticeTimer->start();
    pollNotices();
}

void CLoginDlg::stopNoticePoller()
{
    m_noticeTimer->stop();
}

void CLoginDlg::pollNotices()
{
    // The poll runs off the window's thread; its reply is read back here.
    runOffWindow([] { return requestNotices(); },
                 [](CLoginDlg& dlg, std::string reply) { dlg.onNoticesReply(reply); });
}

void CLoginDlg::onNoticesReply(const std::string& reply)
{
    auto parsed = readNoticesReply(reply);
    if (!parsed) return;
    NoticeStore::instance().lastReply = std::move(*parsed);
    rebuildMessageList();
}

void CLoginDlg::rebuildMessageList()
{
    auto& store = NoticeStore::instance();
    const Json::Value& reply = store.lastReply;
    if (numberOf(memberOf(reply, "ret")) != 0) return;
    m_msgModel->clear();
    store.notices.clear();
    const Json::Value& list = memberOf(reply, "ret_data");
    std::vector<ui::ItemRow> rows;
    if (list.isArray()) {
        for (const Json::Value& item : list) {
            Notice n;
            n.id = numberOf(memberOf(item, "id"));
            n.read = static_cast<int>(numberOf(memberOf(item, "read")));
            n.title = textOf(memberOf(item, "title"));
            n.content = textOf(memberOf(item, "content"));
            n.createTime = textOf(memberOf(item, "create_time"));
            ui::ItemRow group;
            group.fields << fromAnsi(n.createTime) << fromAnsi(n.title) << QString::number(n.id)
                         << QString::number(n.read);
            group.data = QVariant::fromValue<qlonglong>(n.id);
            group.marked = n.read == 0;
            ui::ItemRow body;
            body.fields << QString() << QString() << fromAnsi(n.content) << QString();
            group.children.push_back(std::move(body));
            rows.push_back(std::move(group));
            store.notices[n.id] = std::move(n);
        }
    }
    m_msgModel->setRows(std::move(rows));
    m_elements.setVisible(QStringLiteral("@ID_ui_msgreddot"), store.anyUnread());
    if (!pageMade(QStringLiteral("@ID_ui_msgpage"))) return;  // made with every notice closed
    if (auto* view = elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"))) {
        view->collapseAll();
        view->update();
    }
}

void CLoginDlg::OnLVMsgExpand(const QModelIndex& index)
{
    if (!index.isValid() || index.parent().isValid()) return;
    const std::int64_t id = index.data(ui::ItemModel::RowDataRole).toLongLong();
    m_msgModel->setMarked(index, false);
    auto& store = NoticeStore::instance();
    auto it = store.notices.find(id);
    if (it != store.notices.end() && it->second.read == 0) {
        // The mark goes out off the window's thread; its reply is not looked at.
        runInBackground([id] { requestMarkNoticeRead(id); });
        it->second.read = 1;
    }
    m_elements.setVisible(QStringLiteral("@ID_ui_msgreddot"), store.anyUnread());
    if (m_window) m_window->update();
}

// ---------------------------------------------------------------------------------
// Customer-service menu

bool CLoginDlg::OnBtnKefuList(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), true);
    if (QWidget* w = element(QStringLiteral("ID_ui_kefylist"))) w->raise();
    if (m_window) m_window->update();
    return true;
}

bool CLoginDlg::OnKefuListLeave(QWidget*, QEvent*)
{
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), false);
    if (m_window) m_window->update();
    return false;
}

void CLoginDlg::OnListKefuSelect(const QModelIndex& index)
{
    if (!index.isValid()) return;
    const QString name = m_kefuModel->field(index, QStringLiteral("name")).left(100);
    // The list goes away before a dialog opens over the window.
    m_elements.setVisible(QStringLiteral("ID_ui_kefylist"), false);
    if (auto* view = elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"))) view->clearSelection();
    if (name == QStringLiteral("问题反馈")) {
        SuggestDlg dlg;
        dlg.setCategories(m_feedbackCategories);
        dlg.showModal(m_window.data());
    } else if (name == QStringLiteral("商业合作")) {
        CoopDlg dlg;
        dlg.setContact(fromAnsi(m_serviceLink), fromAnsi(m_coopPhone), m_qrPicture);
        dlg.showModal(m_window.data(), [this](const QString& link) { openInBrowser(link); });
    } else if (name == QStringLiteral("在线客服")) {
        openInBrowser(m_serviceLink);
    }
}

}  // namespace norvela
