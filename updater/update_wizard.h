// The update wizard: a window loaded from its own layout beside the program, with the
// settings, progress and finish pages. The update itself runs on a worker thread and moves
// the pages as it really advances.
#pragma once

#include "updater/update_job.h"

#include <QObject>
#include <QPoint>
#include <QString>

#include <atomic>
#include <memory>
#include <thread>

class QWidget;

namespace norvela::updater {

struct WizardOptions {
    std::string resourceFolder;   // the layout and pictures
    std::string programFolder;    // the installed client (the updater's own folder)
    std::string manifestPath;     // "update.ini"
    std::string logPath;
    std::string publicKey;        // hex; the key packages must be signed with (empty: none)
    DownloadSettings download;
    bool automatic = false;       // presses install and finish by itself (tests, unattended runs)
    bool stayAtEnd = false;       // with automatic: presses install only and stays on the last page
};

class UpdateWizard : public QObject {
    Q_OBJECT
public:
    explicit UpdateWizard(WizardOptions options);
    ~UpdateWizard() override;

    // Loads the window; false (with the reason) when the layout cannot be loaded.
    bool create(QString* error);
    void show();
    QWidget* window() const { return m_window.get(); }
    // Set when the run ended with an installed update (the program's exit code).
    bool succeeded() const { return m_succeeded; }

    void OnBtnInstall();
    void OnBtnFinish();
    void OnBtnBrowse();
    void OnBtnAgreement();
    void OnBtnClose();

protected:
    // The window has no system frame: its dark headers move it.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    template <typename T> T* element(const char* id) const;
    void showPage(const char* id);
    void setProgress(int percent, const QString& stage);
    void onWorkDone(const UpdateOutcome& outcome, const std::string& programFolder, bool shortcuts);
    void message(const QString& text);
    void log(const std::string& line);

    WizardOptions m_options;
    UpdateManifest m_manifest;
    QString m_manifestError;
    std::unique_ptr<QWidget> m_window;
    std::thread m_worker;
    std::atomic<bool> m_cancel{false};
    std::string m_installedFolder;
    bool m_succeeded = false;
    QPoint m_dragOffset;
    bool m_dragging = false;
};

}  // namespace norvela::updater
