// Notices and adverts: the message page's notice list and its poll, the customer-service
// menu, the start-up configuration it shows, and the advert rotator with the loader's
// decoding and fitting of its pictures.
#include "ui/main/notice_board.h"

#include "app/client_state.h"
#include "service/endpoints.h"
#include "service/http_transport.h"
#include "service/request_worker.h"
#include "service/transfer_policy.h"
#include "ui/dialogs/coop_dialog.h"
#include "ui/dialogs/suggest_dlg.h"
#include "ui/kit/template_delegate.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/login_dlg.h"
#include "ui/main/notice_store.h"
#include "ui/main/pay_page.h"
#include "ui/main/signin_flow.h"
#include "ui/main/window_messages.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QTreeView>

#include <json/json.h>

#include <algorithm>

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

NoticeBoard::NoticeBoard(CLoginDlg& dlg)
    : m_dlg(dlg),
      m_msgModel(std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name1"), QStringLiteral("name2"),
                                                             QStringLiteral("name3"), QStringLiteral("name4")})),
      m_kefuModel(std::make_unique<ui::ItemModel>(QStringList{QStringLiteral("name"), QStringLiteral("name1")}))
{
}

NoticeBoard::~NoticeBoard() = default;

void NoticeBoard::repaintWindow() const
{
    if (QWidget* window = m_dlg.window()) window->update();
}

void NoticeBoard::setupPage()
{
    CLoginDlg* dlg = &m_dlg;
    if (auto* view = m_dlg.elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"))) {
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
        QObject::connect(view, &QTreeView::expanded, dlg, [dlg](const QModelIndex& i) { dlg->OnLVMsgExpand(i); });
        // A click on a notice opens or closes it.
        QObject::connect(view, &QTreeView::clicked, dlg, [view](const QModelIndex& i) {
            if (i.parent().isValid()) return;
            view->setExpanded(i, !view->isExpanded(i));
        });
    }
    m_dlg.bindElement(QStringLiteral("@ID_btn_msgclose"), ui::UiEvent::Click, &CLoginDlg::OnBtnClickCommon);
}

void NoticeBoard::setup()
{
    CLoginDlg* dlg = &m_dlg;
    for (const char* row : {"问题反馈", "商业合作", "在线客服"}) {
        ui::ItemRow r;
        r.fields << QString::fromUtf8(row);
        m_kefuModel->addRow(std::move(r));
    }
    if (auto* view = m_dlg.elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"))) {
        view->setModel(m_kefuModel.get());
        view->setItemDelegate(new ui::TemplateDelegate(QStringLiteral("list_kefu_tmp.xml"), view));  // owned by the view
        view->setMouseTracking(true);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        QObject::connect(view, &QAbstractItemView::clicked, dlg, [dlg](const QModelIndex& i) { dlg->OnListKefuSelect(i); });
    }
    m_dlg.bindElement(QStringLiteral("ID_btn_keful"), ui::UiEvent::Click, &CLoginDlg::OnBtnKefuList);
    m_dlg.bindElement(QStringLiteral("ID_ui_kefylist"), ui::UiEvent::MouseLeave, &CLoginDlg::OnKefuListLeave);
    m_dlg.bindElement(QStringLiteral("ID_ui_adspic"), ui::UiEvent::LButtonUp, &CLoginDlg::OnADSLButtonUp);
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_kefylist"), false);
    if (auto* ads = m_dlg.elementAs<QLabel>(QStringLiteral("ID_ui_adspic"))) {
        ads->setScaledContents(true);
        // Until an advert has loaded the slot shows the product's own line, and it is
        // not a link.
        ads->setAlignment(Qt::AlignCenter);
        ads->setText(QStringLiteral("Norvela  稳定 · 低延迟 · 多线路"));
        ads->setCursor(Qt::ArrowCursor);
    }

    m_noticeTimer = new QTimer(&m_dlg);
    m_noticeTimer->setInterval(600000);
    QObject::connect(m_noticeTimer, &QTimer::timeout, &m_dlg, [this] { pollNotices(); });
}

void NoticeBoard::fetchStartupConfig()
{
    const InitialReply r = readInitialReply(requestInitial());
    if (!r.parsed || !r.retOk) return;
    m_dlg.payPage().setPageUrl(r.payUrl);
    m_coopPhone = r.kefuPhone;
    m_serviceLink = r.kefuQqLink;
    m_qrPictureUrl = r.kefuQrUrl;
    for (const FeedbackCategory& c : r.categories) m_feedbackCategories[c.id] = c.name;
}

void NoticeBoard::downloadQrPicture()
{
    if (m_qrPictureUrl.empty()) return;
    m_dlg.runOffWindow([url = ansiToWide(m_qrPictureUrl)] { return GetRaw(url); },
                       [](CLoginDlg& dlg, std::optional<std::vector<std::uint8_t>> bytes) {
                           if (bytes) dlg.noticeBoard().m_qrPicture = pictureFrom(*bytes, kPictureReadLimit);
                       });
}

void NoticeBoard::fetchAdverts()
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

void NoticeBoard::measureAdvertSlot()
{
    const auto* ads = m_dlg.elementAs<QLabel>(QStringLiteral("ID_ui_adspic"));
    const QSize slot = ads ? ads->contentsRect().size() * ads->devicePixelRatio() : QSize();
    const std::lock_guard guard(m_advertSlotLock);
    m_advertSlot = slot;
}

void NoticeBoard::fitLoadedAdverts()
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

void NoticeBoard::startAdvertRotator()
{
    // Each picture is kept at the slot's size: the label then draws it as it is, where a
    // larger picture costs a smooth scaling and two more copies at every rotation.
    fitLoadedAdverts();  // nothing left to do once the loader has fitted them
    const auto* ads = m_dlg.elementAs<QLabel>(QStringLiteral("ID_ui_adspic"));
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
    m_dlg.timers().start(wm::kTimerAdvert, 5000);
}

void NoticeBoard::showAdvert(int index)
{
    if (index < 0 || index >= static_cast<int>(m_adverts.entries.size())) return;
    // Only the picture's own label is repainted, and only when the picture changes: a
    // single advert rotates onto itself every five seconds.
    if (auto* ads = m_dlg.elementAs<QLabel>(QStringLiteral("ID_ui_adspic"))) {
        const QPixmap& picture = m_adverts.entries[index].picture;
        if (ads->pixmap().cacheKey() != picture.cacheKey()) ads->setPixmap(picture);
        if (ads->cursor().shape() != Qt::PointingHandCursor) ads->setCursor(Qt::PointingHandCursor);
    }
}

void NoticeBoard::onAdvertTimer()
{
    if (m_adverts.entries.empty() || !m_dlg.elements().isVisible(QStringLiteral("ID_ui_adspic"))) return;
    const int count = static_cast<int>(m_adverts.entries.size());
    m_adverts.index = (m_adverts.index + 1) % count;
    showAdvert(m_adverts.index);
}

void NoticeBoard::setAdvertSession(const std::string& sessionId)
{
    m_adverts.sessionId = sessionId;
}

void NoticeBoard::advertClicked()
{
    if (m_adverts.entries.empty()) return;
    const int index = std::clamp(m_adverts.index, 0, static_cast<int>(m_adverts.entries.size()) - 1);
    // The session goes only to the service's own pages, never to a host an advert names.
    m_dlg.openInBrowser(advertLinkWithToken(m_adverts.entries[index].link, m_adverts.sessionId));
}

void NoticeBoard::startPoller()
{
    if (!m_noticeTimer->isActive()) m_noticeTimer->start();
    pollNotices();
}

void NoticeBoard::stopPoller()
{
    m_noticeTimer->stop();
}

void NoticeBoard::pollNotices()
{
    // The poll runs off the window's thread; its reply is read back here.
    m_dlg.runOffWindow([] { return requestNotices(); },
                       [](CLoginDlg& dlg, std::string reply) { dlg.noticeBoard().onNoticesReply(reply); });
}

void NoticeBoard::onNoticesReply(const std::string& reply)
{
    auto parsed = readNoticesReply(reply);
    if (!parsed) return;
    NoticeStore::instance().lastReply = std::move(*parsed);
    rebuildMessageList();
}

void NoticeBoard::rebuildMessageList()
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
    m_dlg.elements().setVisible(QStringLiteral("@ID_ui_msgreddot"), store.anyUnread());
    if (!m_dlg.pageMade(QStringLiteral("@ID_ui_msgpage"))) return;  // made with every notice closed
    if (auto* view = m_dlg.elementAs<QTreeView>(QStringLiteral("@ID_lst_msginfo"))) {
        view->collapseAll();
        view->update();
    }
}

void NoticeBoard::noticeExpanded(const QModelIndex& index)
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
    m_dlg.elements().setVisible(QStringLiteral("@ID_ui_msgreddot"), store.anyUnread());
    repaintWindow();
}

// ---------------------------------------------------------------------------------
// Customer-service menu

void NoticeBoard::showServiceMenu()
{
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_kefylist"), true);
    if (QWidget* w = m_dlg.element(QStringLiteral("ID_ui_kefylist"))) w->raise();
    repaintWindow();
}

void NoticeBoard::hideServiceMenu()
{
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_kefylist"), false);
    repaintWindow();
}

void NoticeBoard::serviceMenuSelected(const QModelIndex& index)
{
    if (!index.isValid()) return;
    const QString name = m_kefuModel->field(index, QStringLiteral("name")).left(100);
    // The list goes away before a dialog opens over the window.
    m_dlg.elements().setVisible(QStringLiteral("ID_ui_kefylist"), false);
    if (auto* view = m_dlg.elementAs<QAbstractItemView>(QStringLiteral("ID_lst_kefu"))) view->clearSelection();
    if (name == QStringLiteral("问题反馈")) {
        SuggestDlg dlg;
        dlg.setCategories(m_feedbackCategories);
        dlg.showModal(m_dlg.window());
    } else if (name == QStringLiteral("商业合作")) {
        CoopDlg dlg;
        dlg.setContact(fromAnsi(m_serviceLink), fromAnsi(m_coopPhone), m_qrPicture);
        dlg.showModal(m_dlg.window(), [this](const QString& link) { m_dlg.openInBrowser(link); });
    } else if (name == QStringLiteral("在线客服")) {
        m_dlg.openInBrowser(m_serviceLink);
    }
}

}  // namespace norvela
