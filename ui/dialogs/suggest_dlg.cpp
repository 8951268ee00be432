/*
 * Collects one feedback report in a modal dialog and turns it into request parameters for a
 * replaceable sender. setCategories has to run before showModal, since setUp copies the list onto
 * the radios by position. From then on each radio carries its own category: its text decides which
 * panel shows and which fields go out, and its "userData" property is the id sent. The select
 * handlers keep the choice in members, and OnBtnCommit reads them together with the text fields,
 * calls the sender and closes the dialog.
 */
#include "ui/dialogs/suggest_dlg.h"

#include "service/endpoints.h"
#include "ui/kit/element_table.h"
#include "ui/kit/layout_loader.h"
#include "ui/main/ansi_qstring.h"

#include <QAbstractButton>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTimer>

namespace norvela {

namespace {

// Runs parallel to kCategoryIds: entry i names radio i, whose id without a service list is i + 1.
const char* const kDefaultNames[4] = {"游戏缺失", "IP问题", "使用问题", "其他问题"};
const char* const kCategoryIds[4] = {"@ID_rad_sugstgame", "@ID_rad_sugstIP", "@ID_rad_sugstUse",
                                     "@ID_rad_sugstother"};

// The game category is recognised by this text and not by its id, so a service list may put it at
// any position under any number.
QString gameMissing()
{
    return QString::fromUtf8("游戏缺失");
}

void setTextColour(QAbstractButton* b, const char* colour)
{
    // The chosen category reads darker; the rest stay grey.
    if (b) b->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

}  // namespace

SuggestDlg::SuggestDlg() : m_gameType(utf8ToAnsi("端游"))
{
    m_sender = [](const Params& params) {
        // The map sorts the parameters by key, so the order in which OnBtnCommit added them does
        // not reach startFeedback.
        std::map<std::u16string, std::u16string> ordered(params.begin(), params.end());
        startFeedback(std::move(ordered));
    };
}

void SuggestDlg::setCategories(const std::map<std::int64_t, std::string>& categories)
{
    // The map iterates in ascending id order, which fixes the radio each category lands on: the
    // lowest id goes to the first.
    m_categoryList.assign(categories.begin(), categories.end());
}

bool SuggestDlg::showModal(QWidget* parent, const std::function<void(QDialog*)>& onShown)
{
    auto root = ui::loadLayout(QStringLiteral("QuestionDlg.xml"), parent);
    auto* dialog = qobject_cast<QDialog*>(root.get());
    if (!dialog) return false;
    m_window = dialog;
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // setUp finds the elements through m_window, so the pointer has to be set before this call.
    setUp();
    ui::execCentred(dialog, parent, onShown);
    return true;
}

void SuggestDlg::setUp()
{
    ui::ElementTable el;
    el.build(m_window.data());
    for (int i = 0; i < 4; ++i) m_categories[i] = el.as<QAbstractButton>(QString::fromLatin1(kCategoryIds[i]));
    m_gameTypes[0] = el.as<QAbstractButton>(QStringLiteral("@ID_rad_sgstmovegame"));
    m_gameTypes[1] = el.as<QAbstractButton>(QStringLiteral("@ID_rad_sgstpcgame"));
    m_commit = el.as<QAbstractButton>(QStringLiteral("@ID_btn_sugstcommit"));
    m_content = el.as<QPlainTextEdit>(QStringLiteral("@ID_edt_sugstcontent"));
    m_gameName = el.as<QLineEdit>(QStringLiteral("@ID_edt_sgstgamename"));
    m_gamePanel = el.find(QStringLiteral("@ID_ui_sugstgame"));
    m_otherPanel = el.find(QStringLiteral("@ID_ui_sugstother"));
    if (auto* close = el.as<QAbstractButton>(QStringLiteral("ID_btn_questionclose")))
        QObject::connect(close, &QAbstractButton::clicked, m_window.data(), &QDialog::reject);

    // The two radio groups sit in different panels, so each is exclusive on its own.
    for (int i = 0; i < 4; ++i) {
        QAbstractButton* r = m_categories[i];
        if (!r) continue;
        r->setText(QString::fromUtf8(kDefaultNames[i]));
        r->setProperty("userData", i + 1);
        QObject::connect(r, &QAbstractButton::toggled, m_window.data(),
                         [this, r](bool checked) { OnCategorySelect(r, checked); });
    }
    if (m_otherPanel) m_otherPanel->hide();
    // A renamed radio keeps the service's own id for its category, whatever numbers the
    // service uses.
    for (std::size_t i = 0; i < m_categoryList.size() && i < 4; ++i) {
        // A list shorter than four leaves the remaining radios with their default text and number;
        // entries past the fourth are not shown.
        if (!m_categories[i]) continue;
        m_categories[i]->setText(fromAnsi(m_categoryList[i].second));
        m_categories[i]->setProperty("userData", QVariant::fromValue<qlonglong>(m_categoryList[i].first));
    }
    // The first category need not be the game one, so the opening panel follows the text the first
    // radio has now.
    if (!m_categoryList.empty())
        showGamePanel(m_categories[0] && m_categories[0]->text() == gameMissing());

    m_selected = m_categories[0] ? m_categories[0]->property("userData").toLongLong() : 1;
    m_selectedRadio = m_categories[0];
    if (m_categories[0]) {
        // The toggled handler is already connected, and setChecked would run OnCategorySelect; the
        // selection, its radio and the colours are set directly here instead.
        const QSignalBlocker block(m_categories[0]);
        m_categories[0]->setChecked(true);
    }
    colourRadios(m_categories[0]);

    for (QAbstractButton* g : m_gameTypes) {
        if (!g) continue;
        // toggled also fires for the radio that loses the check, which must not choose a type.
        QObject::connect(g, &QAbstractButton::toggled, m_window.data(), [this, g](bool checked) {
            if (checked) OnGameTypeSelect(g);
        });
    }
    // Sets the type again at each opening, so a choice made in an earlier showing is not carried
    // over.
    m_gameType = utf8ToAnsi("端游");
    if (m_gameTypes[1]) {
        const QSignalBlocker block(m_gameTypes[1]);
        m_gameTypes[1]->setChecked(true);
    }
    if (m_commit) QObject::connect(m_commit, &QAbstractButton::clicked, m_window.data(), [this] { OnBtnCommit(); });
    if (m_content) m_content->setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

void SuggestDlg::showGamePanel(bool game)
{
    if (m_gamePanel) m_gamePanel->setVisible(game);
    if (m_otherPanel) m_otherPanel->setVisible(!game);
}

void SuggestDlg::colourRadios(QAbstractButton* chosen)
{
    for (QAbstractButton* r : m_categories) setTextColour(r, r == chosen ? "#484848" : "#808080");
}

void SuggestDlg::OnCategorySelect(QAbstractButton* radio, bool checked)
{
    // A change of category toggles two radios; only the newly checked one counts.
    if (!radio || !checked) return;
    const QString text = radio->text().left(100);
    if (text == gameMissing()) {
        showGamePanel(true);
    } else {
        // A name typed earlier is discarded here, so coming back to the game category starts with
        // an empty field.
        if (m_gameName) m_gameName->clear();
        showGamePanel(false);
    }
    colourRadios(radio);
    m_selected = radio->property("userData").toLongLong();
    m_selectedRadio = radio;
    if (m_window) m_window->update();
}

void SuggestDlg::OnGameTypeSelect(QAbstractButton* radio)
{
    if (radio && radio == m_gameTypes[0]) m_gameType = utf8ToAnsi("手游");
    else if (radio && radio == m_gameTypes[1]) m_gameType = utf8ToAnsi("端游");
}

void SuggestDlg::OnBtnCommit()
{
    const QString content = m_content ? m_content->toPlainText().left(1024) : QString();
    const QString gameName = m_gameName ? m_gameName->text().left(500) : QString();
    Params params;
    params.emplace_back(u"category", toWide(QString::number(m_selected)));
    // The panel the user filled decides: the checked radio's own text, not a search of the
    // service's list by number (which finds nothing when its ids are not 1 to 4).
    const bool game = m_selectedRadio && m_selectedRadio->text().left(100) == gameMissing();
    // A game report without a name sends the category alone, while the other panel sends its
    // content even when that is empty.
    if (game) {
        if (!gameName.isEmpty()) {
            params.emplace_back(u"game_name", toWide(gameName));
            params.emplace_back(u"type", ansiToWide(m_gameType));
        }
    } else {
        params.emplace_back(u"content", toWide(content));
    }
    if (m_sender) m_sender(params);
    if (m_window) m_window->accept();
}

}  // namespace norvela
