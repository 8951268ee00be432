// The helper program's one object: a frameless top-level window holding the pay page's
// web view, driven over standard input and reporting on standard output in the line
// protocol of pay_view_protocol.h. The window stays hidden until the client has taken it
// into its own window and says "show".
//
// Qt makes a window anew (with another id) when a widget that draws through OpenGL first
// comes into it, as the web view's drawing widget does with the first page: the id is
// sent after the first load, and again if the window is ever made anew.
#pragma once

#include "ui/main/pay_view_protocol.h"

#include <QJsonObject>
#include <QObject>
#include <QWidget>

#include <cstdio>
#include <memory>

namespace norvela {

class PayWebView;
class StdinReader;

class PayHelper : public QObject {
    Q_OBJECT
public:
    // Writes its lines to `out`.
    explicit PayHelper(std::FILE* out);
    ~PayHelper() override;

    // Handles bytes as they come from the client; whole lines are carried out.
    void receive(const QByteArray& data);
    // Sends the window's id once the page has first loaded (or after a while), and again
    // whenever the window is made anew.
    void announceWindowSoon();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void quitRequested();

private:
    void handle(const QJsonObject& message);
    void send(const QJsonObject& message);
    void announceWindow();

    std::FILE* m_out;
    PayLineSplitter m_lines;
    std::unique_ptr<QWidget> m_window;
    PayWebView* m_view = nullptr;  // owned by this (a QObject child), its widget by m_window
    int m_seq = 0;                 // "seq" of the last load the client asked for
    bool m_announced = false;
    bool m_shown = false;  // taken in by the client, which places and sizes it from then on
    WId m_announcedId = 0;
};

}  // namespace norvela
