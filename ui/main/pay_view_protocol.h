// The line protocol between the window and the pay page's helper program
// (norvela-payview): one JSON object per line, each with an "op" naming what it is.
//
//   window -> helper: load {url, seq}, runScript {script}, resize {w, h}, show, quit
//   helper -> window: window {id}, loaded {url, count, seq}, url {url}, jump {a, b},
//                     openInBrowser {url}
//
// Lines longer than kMaxPayLine and lines that are not such an object are dropped (the
// reader logs them); neither side trusts the other to stay within the rules.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace norvela {

inline constexpr qsizetype kMaxPayLine = 1 << 20;

// Cuts a byte stream into lines (without their '\n'). A line that grows past the cap is
// dropped whole, up to its end, and counted.
class PayLineSplitter {
public:
    std::vector<QByteArray> feed(const QByteArray& data);
    int droppedLines() const { return m_dropped; }

private:
    QByteArray m_pending;
    bool m_skipping = false;  // inside an over-long line, until its '\n'
    int m_dropped = 0;
};

// The line for a message: compact JSON and '\n'.
QByteArray encodePayMessage(const QJsonObject& message);
// The message of a line, or nothing with the reason in *error (not JSON, not an object,
// no "op").
std::optional<QJsonObject> decodePayMessage(const QByteArray& line, QString* error);

// Both sides' reading: feeds data to lines and hands each message on in order, until
// handle returns false. Blank lines are skipped; broken and over-long ones are logged with
// the reader's name.
void readPayMessages(PayLineSplitter& lines, const QByteArray& data, const char* reader,
                     const std::function<bool(const QJsonObject&)>& handle);

}  // namespace norvela
