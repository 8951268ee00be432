// Notices and adverts of the main window: owns the message page's notice list and its
// poll timer, the customer-service menu with what its entries open (feedback categories,
// cooperation contact and QR picture, service link), and the advert rotator with the
// pictures the start-up loader decoded and the slot they are fitted to. The window
// forwards its handlers here; the notices themselves live in the NoticeStore.
#pragma once

#include "ui/kit/item_model.h"

#include <QImage>
#include <QModelIndex>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace norvela {

class CLoginDlg;

// Rotating advertisement pictures of ID_ui_adspic.
struct AdvertRotator {
    struct Entry {
        QPixmap picture;
        std::string link;
    };
    std::vector<Entry> entries;
    std::string sessionId;
    int index = 0;
};

class NoticeBoard {
public:
    explicit NoticeBoard(CLoginDlg& dlg);
    ~NoticeBoard();
    NoticeBoard(const NoticeBoard&) = delete;
    NoticeBoard& operator=(const NoticeBoard&) = delete;

    // At initialisation: the customer-service menu, the advert slot and the poll timer.
    void setup();
    // Page 6's widgets, when made: the notice list's view.
    void setupPage();

    // Start-up loader steps (loader thread): the configuration (the pay address goes to
    // the pay page) and the adverts' pictures, decoded and fitted to the slot.
    void fetchStartupConfig();
    void fetchAdverts();
    void fitLoadedAdverts();  // to the measured slot: the loader's thread, then the window's
    // Window's thread.
    void measureAdvertSlot();  // once the window is shown
    void startAdvertRotator();
    void downloadQrPicture();
    void setQrPictureUrl(std::string url) { m_qrPictureUrl = std::move(url); }
    void onAdvertTimer();  // timer 1104
    void advertClicked();
    void setAdvertSession(const std::string& sessionId);

    // Notices: polled every ten minutes while signed in.
    void startPoller();
    void stopPoller();
    void rebuildMessageList();
    void noticeExpanded(const QModelIndex& index);

    // The customer-service menu.
    void showServiceMenu();
    void hideServiceMenu();
    void serviceMenuSelected(const QModelIndex& index);
    const std::string& serviceLink() const { return m_serviceLink; }

    // What the board holds, for the window's tests.
    const ui::ItemModel& messages() const { return *m_msgModel; }
    const ui::ItemModel& serviceMenu() const { return *m_kefuModel; }
    const AdvertRotator& adverts() const { return m_adverts; }
    const std::string& coopPhone() const { return m_coopPhone; }
    const std::map<std::int64_t, std::string>& feedbackCategories() const { return m_feedbackCategories; }
    const QPixmap& qrPicture() const { return m_qrPicture; }
    bool pollerActive() const { return m_noticeTimer && m_noticeTimer->isActive(); }

private:
    void pollNotices();
    void onNoticesReply(const std::string& reply);
    void showAdvert(int index);
    void repaintWindow() const;

    CLoginDlg& m_dlg;
    std::unique_ptr<ui::ItemModel> m_msgModel, m_kefuModel;
    QPointer<QTimer> m_noticeTimer;  // 600000 ms while signed in
    std::string m_coopPhone;
    std::string m_serviceLink;
    std::string m_qrPictureUrl;
    QPixmap m_qrPicture;
    std::map<std::int64_t, std::string> m_feedbackCategories;  // id -> name (ANSI)
    AdvertRotator m_adverts;
    std::vector<std::pair<QImage, std::string>> m_loadedAdverts;  // decoded on the loader thread
    // The advert slot's size in device pixels, measured by the window once it is shown.
    std::mutex m_advertSlotLock;
    QSize m_advertSlot;
};

}  // namespace norvela
