// The first-run guide: six panels paged by five "next" buttons ("dlgguid.xml").
#pragma once

#include <QPointer>

#include <functional>

#include <QDialog>
class QWidget;

namespace norvela {

class DlgGuid {
public:
    // Loads the layout over parent and runs it modally; false when it did not load.
    // onShown runs once the dialog is up (tests page through it from there).
    bool showModal(QWidget* parent, const std::function<void(QDialog*)>& onShown = {});
    void OnBtnClick(QWidget* sender);

private:
    QPointer<QDialog> m_window;
};

}  // namespace norvela
