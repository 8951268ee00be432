// The feedback dialog behind the customer-service entry "问题反馈" ("QuestionDlg.xml"):
// four categories, a game panel for "游戏缺失" and a free-text panel; the commit sends
// "/hang/newpc/feedback" and closes at once without an answer to the user.
#pragma once

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QAbstractButton;
class QDialog;
class QLineEdit;
class QPlainTextEdit;
class QWidget;

namespace norvela {

class SuggestDlg {
public:
    // Parameters of one feedback request, in sending order.
    using Params = std::vector<std::pair<std::u16string, std::u16string>>;
    using Sender = std::function<void(const Params& params)>;

    SuggestDlg();

    // The start-up configuration's categories: id -> name (ANSI), in ascending id order.
    void setCategories(const std::map<std::int64_t, std::string>& categories);
    // Replaces the request (tests record what would go out).
    void setSender(Sender sender) { m_sender = std::move(sender); }

    // Loads the layout over parent and runs it modally; false when it does not load.
    // onShown runs once the dialog is up (tests drive it from there).
    bool showModal(QWidget* parent, const std::function<void(QDialog*)>& onShown = {});

    void OnCategorySelect(QAbstractButton* radio, bool checked);
    void OnGameTypeSelect(QAbstractButton* radio);
    void OnBtnCommit();

    std::int64_t selectedCategory() const { return m_selected; }
    const std::string& gameType() const { return m_gameType; }  // ANSI "手游" / "端游"
    QDialog* window() const { return m_window.data(); }

private:
    void setUp();
    void colourRadios(QAbstractButton* chosen);
    void showGamePanel(bool game);

    QPointer<QDialog> m_window;
    QPointer<QAbstractButton> m_categories[4];
    QPointer<QAbstractButton> m_gameTypes[2];
    QPointer<QAbstractButton> m_commit;
    QPointer<QPlainTextEdit> m_content;
    QPointer<QLineEdit> m_gameName;
    QPointer<QWidget> m_gamePanel, m_otherPanel;
    std::int64_t m_selected = 1;  // the category id kept with the checked radio
    QPointer<QAbstractButton> m_selectedRadio;
    std::string m_gameType;
    std::vector<std::pair<std::int64_t, std::string>> m_categoryList;
    Sender m_sender;
};

}  // namespace norvela
