// One-click connection: the connect and disconnect buttons, the protocol radios, the
// process table's selection and the messages of the connect and hang-up workers.
#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/message_bus.h"
#include "common/text_codec.h"
#include "ui/kit/item_model.h"
#include "ui/main/ansi_qstring.h"
#include "ui/main/window_messages.h"
#include "vpn/vpn_connection.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QTreeView>

namespace norvela {

namespace {

void setStatusAndShow(const std::u16string& text)
{
    ClientState::instance().connectStatusText = text;
    MessageBus::instance().send(wm::kMsgConnectBack, 0, 0);
}

}  // namespace

void CLoginDlg::setupConnectionElements()
{
    bindElement(QStringLiteral("ID_ChangeIP"), ui::UiEvent::Click, &CLoginDlg::OnBtnIPClick);
    bindElement(QStringLiteral("ID_UnConect"), ui::UiEvent::Click, &CLoginDlg::OnBtnUnConectClick);
    bindElement(QStringLiteral("ID_Rad12pv"), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadSelect);
    bindElement(QStringLiteral("ID_RadPPTP"), ui::UiEvent::CheckChanged, &CLoginDlg::OnRadSelect);
    if (QWidget* w = element(QStringLiteral("ID_ChangeIP"))) w->setToolTip(QStringLiteral("点击可一键连接"));
    if (QWidget* w = element(QStringLiteral("ID_UnConect"))) w->setToolTip(QStringLiteral("点击可断开连接"));

    // The radio shows the mode that is dialled: the stored one ("1" PPTP, else L2TP,
    // an empty one becoming "0"). "2" and "3" come only from the settings file and have
    // no radio, so neither is checked for them.
    auto& st = ClientState::instance();
    if (st.connectMode.empty()) st.connectMode = "0";
    auto* l2tp = elementAs<QAbstractButton>(QStringLiteral("ID_Rad12pv"));
    auto* pptp = elementAs<QAbstractButton>(QStringLiteral("ID_RadPPTP"));
    for (QAbstractButton* r : {l2tp, pptp}) {
        if (!r) continue;
        const QSignalBlocker block(r);
        const bool exclusive = r->autoExclusive();
        r->setAutoExclusive(false);
        r->setChecked((r == l2tp && st.connectMode == "0") || (r == pptp && st.connectMode == "1"));
        r->setAutoExclusive(exclusive);
    }

    m_onAccountUsable = [this] { connectStep(); };
    m_elements.setVisible(QStringLiteral("ID_AddUI"), true);
    m_elements.setVisible(QStringLiteral("ID_LineFullTip"), true);
    m_elements.setVisible(QStringLiteral("ID_AddUI2"), false);
}

bool CLoginDlg::OnBtnIPClick(QWidget*, QEvent*)
{
    // One dial at a time: while one is under way (or connected) the click is refused, and
    // the status line keeps showing that dial.
    if (vpn::connectInProgress()) return true;
    auto& st = ClientState::instance();
    st.vpnUser = st.userName;
    st.vpnPassword.assign(st.password);
    MessageBus::instance().send(wm::kMsgConnectIng, 0, 0);
    setStatusAndShow(u"正在验证账户...");
    startAccountCheck();
    return true;
}

bool CLoginDlg::OnBtnUnConectClick(QWidget*, QEvent*)
{
    setStatusAndShow(u"正在断开...");
    vpn::startHangUpThread();
    return true;
}

bool CLoginDlg::OnRadSelect(QWidget* sender, QEvent*)
{
    auto* radio = qobject_cast<QAbstractButton*>(sender);
    // The radio that lost its check reports too; only the one checked sets the mode.
    if (!radio || !radio->isChecked()) return false;
    const QString id = radio->objectName();
    if (id == QLatin1String("ID_Rad12pv")) ClientState::instance().connectMode = "0";
    else if (id == QLatin1String("ID_RadPPTP")) ClientState::instance().connectMode = "1";
    return false;  // passed on
}

void CLoginDlg::OnListSelectChange_Line(const QModelIndex& current)
{
    // The VPN server is a committed line of the kind in force: the one the selected
    // process goes out through, else the first one.
    const std::vector<std::string> lines = m_services.committedLineAddresses ? m_services.committedLineAddresses()
                                                                             : std::vector<std::string>{};
    std::string server;
    if (current.isValid()) {
        const QString ip = m_programs->processLineAddress(current);
        const std::string wanted = utf8ToAnsi(ip.toStdString());
        for (const std::string& line : lines)
            if (line == wanted) server = line;
    }
    if (server.empty() && !lines.empty()) server = lines.front();
    ClientState::instance().vpnServer = server;
}

void CLoginDlg::connectStep()
{
    // Worked out anew at every click: the committed lines or the user may have changed
    // since the selection last did, and an old address would dial a line no longer chosen.
    auto& st = ClientState::instance();
    QModelIndex current;
    if (auto* table = elementAs<QTreeView>(QStringLiteral("ID_List_Line")); table && table->selectionModel())
        current = table->selectionModel()->currentIndex();
    OnListSelectChange_Line(current);
    if (st.vpnServer.empty()) {
        st.vpnPassword.wipe();
        setStatusAndShow(u"请先选择线路,再连接");
        return;
    }
    // The password moves to the connect thread, which wipes it after the dial (a refused
    // start wipes it with the request).
    vpn::startConnectThread({st.vpnServer, st.vpnUser, std::move(st.vpnPassword), st.connectMode});
}

void CLoginDlg::showConnectedAddress(bool connected)
{
    QString text = QStringLiteral("未连接");
    if (connected) {
        auto& st = ClientState::instance();
        std::lock_guard guard(st.vpnLock);
        if (!st.vpnDialer.phoneNumber.empty()) text = maskedAddress(wideToAnsi(st.vpnDialer.phoneNumber));
    }
    if (auto* l = elementAs<QLabel>(QStringLiteral("ID_EleTextIP"))) l->setText(text);
}

std::intptr_t CLoginDlg::OnDisconnected(std::uintptr_t, std::intptr_t)
{
    ClientState::instance().connectStatusText = u"已断开";
    showConnectedAddress(false);
    return OnConnect_Back(0, 0);
}

std::intptr_t CLoginDlg::OnConnect_Success(std::uintptr_t, std::intptr_t)
{
    showConnectedAddress(true);
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Failed(std::uintptr_t, std::intptr_t)
{
    // An account check that got no reply ends here too, before the dial took the password.
    ClientState::instance().vpnPassword.wipe();
    showConnectedAddress(false);
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Ing(std::uintptr_t, std::intptr_t)
{
    return 0;
}

std::intptr_t CLoginDlg::OnConnect_Back(std::uintptr_t wParam, std::intptr_t)
{
    // A dial thread's text comes with its message; the window's own callers set it first.
    if (wParam) {
        ClientState::instance().connectStatusText = *MessageBus::borrowed<const std::u16string>(wParam);
        // A dial's empty text is its connection having ended (dropped).
        if (ClientState::instance().connectStatusText.empty()) showConnectedAddress(false);
    }
    if (auto* l = elementAs<QLabel>(QStringLiteral("ID_ErrorText")))
        l->setText(QString::fromStdU16String(ClientState::instance().connectStatusText));
    m_elements.setVisible(QStringLiteral("ID_ErrorText"), true);
    m_elements.setVisible(QStringLiteral("ID_EleTextIP"), true);
    if (QWidget* w = element(QStringLiteral("ID_EleTextIP"))) w->update();
    if (QWidget* w = element(QStringLiteral("ID_ErrorText"))) w->update();
    return 0;
}

}  // namespace norvela
