// The helper's standard input as events on its own thread: the window's commands arrive
// there, and its end (the window closed the pipe or ended) ends the helper.
#pragma once

#include <QByteArray>
#include <QObject>

#include <memory>

namespace norvela {

class StdinReader : public QObject {
    Q_OBJECT
public:
    explicit StdinReader(QObject* parent = nullptr);
    ~StdinReader() override;

signals:
    void received(const QByteArray& data);
    void closed();  // once: end of input or a read error

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace norvela
