// NAT types of the lines: measured in the background through each line's UDP association
// with the signed-in account (LineNatProber), shown next to the latency on the line page
// and, for the line in use, in the process table's own column with a tooltip.
#include "ui/main/line_page.h"

#include "ui/main/login_dlg.h"

#include "app/client_state.h"
#include "app/settings.h"
#include "engine/line_catalogue.h"

#include <cstdlib>
#include <set>

namespace norvela {

void LinePage::setupNat()
{
    m_natProber = std::make_unique<LineNatProber>([](const std::string& key, nattype::NatType type) {
        CLoginDlg::postToWindow([key, type](CLoginDlg& dlg) { dlg.linePage().onLineNat(key, type); });
    });
}

QString LinePage::natText(const std::string& key) const
{
    const auto type = m_natProber ? m_natProber->typeOf(key) : nattype::NatType::Unknown;
    return QString::fromUtf8(nattype::natTypeText(type));
}

// Visible line rows while the line page is shown, and the committed lines that routed
// programs use now; only while signed in (each measurement hands the account to the line)
// and with a STUN server set.
void LinePage::probeNat(bool asked)
{
    if (!m_natProber) return;
    std::string user, password, server;
    {
        auto& state = ClientState::instance();
        const auto guard = state.lockIdentity();
        if (!state.signedIn) return;
        user = state.userName;
        password = state.password;
    }
    server = stunServerSetting();
    if (server.empty()) return;
    m_natProber->setAccount(user, password, server);

    std::vector<NatTarget> targets;
    std::set<std::string> inUse;
    for (const auto& row : m_dlg.programPage().processes().rows()) inUse.insert(row.fields.value(2).toStdString());
    for (const LineInfo& line : LineCatalogue::instance().committedLines()) {
        if (inUse.count(line.ip)) targets.push_back({line.ip, std::atoi(line.port.c_str())});
    }
    if (m_dlg.elements().isVisible(QStringLiteral("ID_ui_lineSelect"))) {
        for (const LineRow& r : LineCatalogue::instance().lineRows()) {
            if (!r.isAll) targets.push_back({r.line.ip, std::atoi(r.line.port.c_str())});
        }
    }
    if (!targets.empty()) m_natProber->probe(targets, asked);
}

void LinePage::onLineNat(const std::string& key, nattype::NatType type)
{
    const QString text = QString::fromUtf8(nattype::natTypeText(type));
    const QString tip = QString::fromUtf8(nattype::natTypeHint(type));
    for (size_t r = 0; r < m_lineRowKeys.size() && static_cast<int>(r) < m_lineModel->topCount(); ++r) {
        if (m_lineRowKeys[r] != key) continue;
        const QModelIndex at = m_lineModel->index(static_cast<int>(r), 0);
        m_lineModel->setField(at, QStringLiteral("name4"), text);
        m_lineModel->setTip(at, QStringLiteral("name4"), tip);
    }
    ui::ItemModel& processes = m_dlg.programPage().processTable();
    const QString ip = QString::fromStdString(key.substr(0, key.rfind(':')));
    for (int r = 0; r < processes.topCount(); ++r) {
        const QModelIndex at = processes.index(r, 0);
        if (processes.field(at, QStringLiteral("name2")) != ip) continue;
        processes.setField(at, QStringLiteral("name5"), text);
        processes.setTip(at, QStringLiteral("name5"), tip);
    }
}

// The process table names the line in use by its address only: its type is the one
// measured for the committed line at that address.
void LinePage::showProcessNat(const QModelIndex& row, const std::string& ip)
{
    if (!row.isValid()) return;
    nattype::NatType type = nattype::NatType::Unknown;
    bool known = false;
    for (const LineInfo& line : LineCatalogue::instance().committedLines()) {
        if (line.ip != ip || !m_natProber) continue;
        type = m_natProber->typeOf(latencyKey(line));
        known = true;
        break;
    }
    ui::ItemModel& processes = m_dlg.programPage().processTable();
    processes.setField(row, QStringLiteral("name5"), QString::fromUtf8(nattype::natTypeText(type)));
    processes.setTip(row, QStringLiteral("name5"), QString::fromUtf8(nattype::natTypeHint(type)));
    if (known && type == nattype::NatType::Unknown) probeNat(false);
}

}  // namespace norvela
