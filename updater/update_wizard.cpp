/*
 * Loads the updater's window from a layout file, takes the user's settings and runs the update on
 * a worker thread. create has to succeed before show, since it builds the window and reads the
 * manifest. OnBtnInstall starts the worker, which touches no widget: progress and result come back
 * as queued calls to setProgress and onWorkDone on the window's thread. A successful result
 * unlocks OnBtnFinish, which starts the client. m_cancel asks the worker to stop early, and in
 * automatic mode zero-delay timers stand in for the clicks.
 */
#include "updater/update_wizard.h"

#include "common/build_config.h"
#include "platform/file_replace.h"
#include "platform/process_list.h"
#include "platform/platform.h"
#include "platform/process_runner.h"
#include "platform/shortcuts.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTimer>
#include <QUiLoader>
#include <QUrl>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace norvela::updater {
namespace {

constexpr int kMaxFolderLength = 260;
const char* const kLayoutName = "norvela_update.ui";
const char* const kStyleName = "norvela_update.qss";

std::mutex g_logLock;  // guards the log file between the window and the worker

QString fromUtf8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }

}  // namespace

UpdateWizard::UpdateWizard(WizardOptions options) : m_options(std::move(options)) {}

// Destroying a joinable std::thread ends the process, so the worker is waited for, and the flag
// goes up first to let runUpdate stop early. The join also comes before the members go away that
// the worker still uses, such as m_options in log.
UpdateWizard::~UpdateWizard() {
    m_cancel = true;
    if (m_worker.joinable()) m_worker.join();
}

// Returns null when the window is not loaded or the layout has no element of that name and type.
// Callers test for it, so a layout may leave elements out.
template <typename T> T* UpdateWizard::element(const char* id) const {
    return m_window ? m_window->findChild<T*>(QString::fromLatin1(id)) : nullptr;
}

void UpdateWizard::log(const std::string& line) {
    std::lock_guard guard(g_logLock);
    // Both threads log. The lock also covers std::localtime, whose result lies in a buffer shared
    // by its callers.
    const std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    platform::appendFileContent(m_options.logPath, "[" + std::string(stamp) + "] " + line + "\n");
}

void UpdateWizard::message(const QString& text) {
    log("message: " + text.toStdString());
    if (m_options.automatic) return;  // nobody to answer a box
    QMessageBox::information(m_window.get(), QStringLiteral("诺维拉加速器 更新"), text);
}

bool UpdateWizard::create(QString* error) {
    const QDir res(fromUtf8(m_options.resourceFolder));
    QFile layout(res.filePath(QString::fromLatin1(kLayoutName)));
    if (!layout.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("找不到界面文件 ") + layout.fileName();
        return false;
    }
    QUiLoader loader;
    loader.setWorkingDirectory(res);
    m_window.reset(loader.load(&layout));
    if (!m_window) {
        *error = QStringLiteral("界面文件无法读取：") + loader.errorString();
        return false;
    }
    QFile style(res.filePath(QString::fromLatin1(kStyleName)));
    if (style.open(QIODevice::ReadOnly)) {
        // Pictures in the style sheet are named relative to the resource folder.
        QString sheet = QString::fromUtf8(style.readAll());
        sheet.replace(QStringLiteral("{res}"), res.absolutePath());
        m_window->setStyleSheet(sheet);
    }
    m_window->setWindowFlag(Qt::FramelessWindowHint);
    // A frameless window has no title bar to drag, so eventFilter lets these headers move it.
    for (const char* id : {"ID_header1", "ID_header2", "ID_header3"})
        if (auto* header = element<QWidget>(id)) header->installEventFilter(this);
    m_window->setFixedSize(m_window->size());

    std::string problem;
    // A bad manifest does not make create fail: the window opens with the reason in place of the
    // news, and ID_btn_install is disabled below.
    if (auto manifest = readUpdateManifest(m_options.manifestPath, &problem)) m_manifest = *manifest;
    else m_manifestError = fromUtf8(problem);
    if (auto* title = element<QLabel>("ID_lbl_title"))
        title->setText(m_manifest.title.empty() ? QStringLiteral("软件升级") : fromUtf8(m_manifest.title));
    if (auto* content = element<QLabel>("ID_lbl_content")) {
        QString text = m_manifest.content.empty() ? QStringLiteral("全新版本，体验更流畅。") : fromUtf8(m_manifest.content);
        if (!m_manifest.version.empty()) text = QStringLiteral("新版本 %1\n").arg(fromUtf8(m_manifest.version)) + text;
        if (!m_manifestError.isEmpty()) text = m_manifestError;
        content->setText(text);
    }
    if (auto* edit = element<QLineEdit>("ID_edit_target")) {
        edit->setMaxLength(kMaxFolderLength);
        edit->setText(QDir::toNativeSeparators(fromUtf8(m_options.programFolder)));
    }
    for (const char* id : {"ID_chk_agree", "ID_chk_shortcut"})
        if (auto* box = element<QAbstractButton>(id)) box->setChecked(true);
    if (auto* bar = element<QProgressBar>("ID_progress")) {
        bar->setRange(0, 100);
        bar->setValue(0);
    }
    auto bind = [&](const char* id, void (UpdateWizard::*handler)()) {
        if (auto* button = element<QAbstractButton>(id))
            connect(button, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    for (const char* id : {"ID_btn_close1", "ID_btn_close2", "ID_btn_close3"}) bind(id, &UpdateWizard::OnBtnClose);
    bind("ID_btn_agreement", &UpdateWizard::OnBtnAgreement);
    bind("ID_btn_browse", &UpdateWizard::OnBtnBrowse);
    bind("ID_btn_install", &UpdateWizard::OnBtnInstall);
    bind("ID_btn_finish", &UpdateWizard::OnBtnFinish);
    if (auto* install = element<QAbstractButton>("ID_btn_install")) install->setEnabled(m_manifestError.isEmpty());
    showPage("ID_page_settings");
    log("updater " + std::string(build::kVersion) + " started for " + m_options.programFolder);
    return true;
}

// Moves the window by its header. The press stores where in the window the mouse took hold: window
// at (100, 100), mouse at (130, 110), offset (30, 10). A move to (200, 150) then puts the window
// at (170, 140), so the same point stays under the mouse. Events still go on to the base class, so
// the header gets them too.
bool UpdateWizard::eventFilter(QObject* watched, QEvent* event) {
    auto* mouse = dynamic_cast<QMouseEvent*>(event);
    if (mouse && m_window) {
        if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton) {
            m_dragging = true;
            m_dragOffset = mouse->globalPosition().toPoint() - m_window->frameGeometry().topLeft();
        } else if (event->type() == QEvent::MouseMove && m_dragging) {
            m_window->move(mouse->globalPosition().toPoint() - m_dragOffset);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            m_dragging = false;
        }
    }
    return QObject::eventFilter(watched, event);
}

void UpdateWizard::show() {
    m_window->show();
    // The zero timer fires once the event loop runs, so show returns before the install starts.
    if (m_options.automatic) QTimer::singleShot(0, this, [this] { OnBtnInstall(); });
}

void UpdateWizard::showPage(const char* id) {
    auto* stack = element<QStackedWidget>("ID_stack");
    auto* page = element<QWidget>(id);
    if (stack && page) stack->setCurrentWidget(page);
    if (m_window) m_window->update();
}

void UpdateWizard::setProgress(int percent, const QString& stage) {
    if (auto* bar = element<QProgressBar>("ID_progress")) bar->setValue(percent);
    if (auto* text = element<QLabel>("ID_lbl_percent")) text->setText(QStringLiteral("%1%").arg(percent));
    if (auto* label = element<QLabel>("ID_lbl_stage")) label->setText(stage);
}

void UpdateWizard::OnBtnClose() {
    // Closing does not wait for the worker: the flag asks it to stop, and the destructor joins it.
    m_cancel = true;
    if (m_window) m_window->close();
}

void UpdateWizard::OnBtnAgreement() {
    // The agreement lives with the service that offers the update.
    const std::string& url = m_manifest.downloadUrl;
    // Takes scheme and host as the origin. For an http address "://" stands at 4, so the search
    // for the path starts at 7 and does not hit the two slashes. Without a scheme or a path the
    // built-in base address is used.
    const auto scheme = url.find("://");
    const auto path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    const std::string origin = path == std::string::npos ? std::string(build::kDefaultBaseUrl) : url.substr(0, path);
    QDesktopServices::openUrl(QUrl(fromUtf8(origin + "/pages/agreement")));
}

void UpdateWizard::OnBtnBrowse() {
    auto* edit = element<QLineEdit>("ID_edit_target");
    const QString chosen = QFileDialog::getExistingDirectory(m_window.get(), QStringLiteral("选择安装位置"),
                                                             edit ? edit->text() : QString(),
                                                             QFileDialog::ShowDirsOnly);
    if (!chosen.isEmpty() && edit) edit->setText(QDir::toNativeSeparators(chosen));
}

void UpdateWizard::OnBtnInstall() {
    // The worker stays joinable from its start until onWorkDone joins it, so a second press during
    // a run does nothing.
    if (m_worker.joinable()) return;
    auto* edit = element<QLineEdit>("ID_edit_target");
    const QString folder = edit ? edit->text().left(kMaxFolderLength).trimmed() : QString();
    if (folder.isEmpty()) {
        message(QStringLiteral("请选择安装位置。"));
        return;
    }
    if (!QDir(folder).exists()) message(QStringLiteral("安装位置不存在，将为您创建该文件夹。"));
    auto* agree = element<QAbstractButton>("ID_chk_agree");
    if (agree && !agree->isChecked()) message(QStringLiteral("继续更新即表示您同意《用户协议》。"));
    auto* shortcut = element<QAbstractButton>("ID_chk_shortcut");
    const bool shortcuts = shortcut && shortcut->isChecked();

    showPage("ID_page_progress");
    setProgress(0, QStringLiteral("正在准备更新"));
    if (auto* error = element<QLabel>("ID_lbl_error")) error->clear();

    UpdateJob job;
    job.manifest = m_manifest;
    job.programFolder = QDir::fromNativeSeparators(folder).toStdString();
    job.publicKey = m_options.publicKey;
    job.download = m_options.download;
    job.clientProgram = "norvela";
    job.userWorkFolder = platform::userDataDir();
    log("install into " + job.programFolder);
    // job and shortcuts are copied, as OnBtnInstall returns while the worker still runs. The
    // captured this stays valid because the destructor joins. Shortcuts come after a successful
    // update, when the client they point to is in place, and a failure there is logged without
    // turning the update into a failed one.
    m_worker = std::thread([this, job, shortcuts] {
        const UpdateOutcome outcome = runUpdate(
            job,
            [this](int percent, const std::string& stage) {
                // The stage text is converted and copied here, since the reference may no longer
                // be valid when the queued call runs.
                QMetaObject::invokeMethod(this, [this, percent, text = fromUtf8(stage)] { setProgress(percent, text); },
                                          Qt::QueuedConnection);
            },
            [this](const std::string& line) { log(line); }, &m_cancel);
        if (outcome.ok && shortcuts) {
            const std::string client = (std::filesystem::path(job.programFolder) /
                                        platform::programFileName(job.clientProgram)).string();
            const std::string icon = (std::filesystem::path(job.programFolder) / "norvela.png").string();
            if (!platform::createShortcuts({"诺维拉加速器", client, job.programFolder, icon, {}}))
                log("shortcuts could not be created");
        }
        QMetaObject::invokeMethod(
            this, [this, outcome, folder = job.programFolder, shortcuts] { onWorkDone(outcome, folder, shortcuts); },
            Qt::QueuedConnection);
    });
}

void UpdateWizard::onWorkDone(const UpdateOutcome& outcome, const std::string& programFolder, bool) {
    // Posting this call was the worker's last step, so the join is short. It also leaves m_worker
    // no longer joinable, which OnBtnInstall tests.
    if (m_worker.joinable()) m_worker.join();
    log(std::string(outcome.ok ? "update done: " : "update failed: ") + outcome.message);
    if (!outcome.ok) {
        // The old version is still in place; the user reads why and closes.
        if (auto* error = element<QLabel>("ID_lbl_error")) error->setText(fromUtf8(outcome.message));
        if (auto* label = element<QLabel>("ID_lbl_stage")) label->setText(QStringLiteral("更新失败"));
        // With stayAtEnd the page stays open in automatic mode too. Otherwise the window closes by
        // itself, so the reason also goes to stderr.
        if (m_options.automatic && !m_options.stayAtEnd) {
            std::fprintf(stderr, "update failed: %s\n", outcome.message.c_str());
            QTimer::singleShot(0, this, [this] { OnBtnClose(); });
        }
        return;
    }
    m_succeeded = true;
    // OnBtnFinish takes the folder from here and not from the edit field, so it starts what was
    // installed.
    m_installedFolder = programFolder;
    if (auto* done = element<QLabel>("ID_lbl_done")) done->setText(fromUtf8(outcome.message));
    showPage("ID_page_finish");
    if (m_options.automatic && !m_options.stayAtEnd) QTimer::singleShot(0, this, [this] { OnBtnFinish(); });
}

void UpdateWizard::OnBtnFinish() {
    if (!m_succeeded) return;
    const std::string client =
        (std::filesystem::path(m_installedFolder) / platform::programFileName("norvela")).string();
    platform::RunOptions options;
    options.showWindow = true;
    options.workDir = m_installedFolder;
    // A pid of 0 or less means the client did not start. The update itself stands, so the user is
    // told which file to open, and the window closes either way.
    const std::int64_t pid = platform::runHidden({client}, options);
    log(pid > 0 ? "client started: " + client : "client could not be started: " + client);
    if (pid <= 0) {
        message(QStringLiteral("启动客户端失败，请手动打开 ") + fromUtf8(client));
    }
    if (m_window) m_window->close();
}

}  // namespace norvela::updater
