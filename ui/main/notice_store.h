// The notices of the message page: the last notice reply, the notices by id with their
// read marks, and the message list's row drawing (groups: time, title and unread mark;
// items: the content).
#pragma once

#include <QStyledItemDelegate>

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

namespace norvela {

struct Notice {
    std::int64_t id = 0;
    int read = 0;  // 0 = unread
    std::string createTime;
    std::string title;
    std::string content;
};

// Process-wide, made on first use; window's thread only.
struct NoticeStore {
    static NoticeStore& instance();

    Json::Value lastReply;
    std::map<std::int64_t, Notice> notices;

    bool anyUnread() const;
};

// Writes "update.ini" for the updater: "content", "download_exe" (downloadUrl, ANSI) and
// "title" in the JSON library's styled form followed by one more line break. False when
// the file cannot be written. The package's signed facts, when the service sent them, go in
// as "version", "size", "sha256" and "signature" for the updater to check.
struct UpdatePackageFacts {
    std::string version, size, sha256, signature;
};
bool writeUpdateFile(const std::string& path, const std::string& downloadUrl, const UpdatePackageFacts& facts = {});

class MessageListDelegate : public QStyledItemDelegate {
public:
    explicit MessageListDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    static constexpr int kGroupHeight = 70;
    static constexpr int kItemHeight = 100;

private:
    QPixmap m_dot;
};

}  // namespace norvela
