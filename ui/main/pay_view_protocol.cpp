/*
 * Turns a byte stream into JSON messages and back. readPayMessages() passes each chunk to
 * PayLineSplitter::feed(), decodes the finished lines and hands the messages to the caller's
 * handler. The splitter carries the unfinished tail from chunk to chunk, so one splitter belongs
 * to one stream.
 */
#include "ui/main/pay_view_protocol.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QtGlobal>

#include <utility>

namespace norvela {

std::vector<QByteArray> PayLineSplitter::feed(const QByteArray& data)
{
    std::vector<QByteArray> lines;
    qsizetype from = 0;
    while (from < data.size()) {
        const qsizetype nl = data.indexOf('\n', from);
        const qsizetype end = nl < 0 ? data.size() : nl;
        if (!m_skipping) {
            // The cap counts the line without its '\n': exactly 1048576 bytes still pass; one more
            // drops the line and counts it once, however many chunks it spans.
            if (m_pending.size() + (end - from) > kMaxPayLine) {
                m_pending.clear();
                m_skipping = true;
                ++m_dropped;
            } else {
                m_pending.append(data.constData() + from, end - from);
            }
        }
        if (nl < 0) break;
        // Feeding "ab" and then "c\nd" gives nothing at first, then "abc", with "d" left pending.
        if (!m_skipping) lines.push_back(std::exchange(m_pending, QByteArray()));
        m_skipping = false;
        from = nl + 1;
    }
    return lines;
}

QByteArray encodePayMessage(const QJsonObject& message)
{
    // Compact JSON escapes a line break inside a string, so the '\n' added here is the line's only
    // one.
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> decodePayMessage(const QByteArray& line, QString* error)
{
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &parse);
    QString why;
    if (parse.error != QJsonParseError::NoError)
        why = parse.errorString();
    else if (!doc.isObject())
        why = QStringLiteral("not an object");
    else if (!doc.object().value(QLatin1String("op")).isString())
        why = QStringLiteral("no op");
    if (!why.isEmpty()) {
        if (error) *error = why;
        return std::nullopt;
    }
    return doc.object();
}

void readPayMessages(PayLineSplitter& lines, const QByteArray& data, const char* reader,
                     const std::function<bool(const QJsonObject&)>& handle)
{
    const int droppedBefore = lines.droppedLines();
    for (const QByteArray& line : lines.feed(data)) {
        if (line.trimmed().isEmpty()) continue;
        QString error;
        if (auto message = decodePayMessage(line, &error)) {
            if (!handle(*message)) return;
        } else {
            qWarning("%s: line ignored (%s)", reader, qPrintable(error));
        }
    }
    if (lines.droppedLines() != droppedBefore) qWarning("%s: over-long line ignored", reader);
}

}  // namespace norvela
