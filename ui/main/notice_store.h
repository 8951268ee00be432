// The notices of the message page: the last notice reply, the notices by id with their
// read marks, and the message list's row drawing (groups: time, title and unread mark;
// items: the content).
#pragma once

#include <QStyledItemDelegate>

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// Draws the message list after its item template "lvtmp_msgitem.xml" of the resource
// folder: the template's "group" part for a notice's row (unread mark, "name1" time,
// "name2" title) and its "item" part for the content ("name3"). The row fill is the
// list's own colour, shown only under the pointer or for the selected row.
class MessageListDelegate : public QStyledItemDelegate {
public:
    explicit MessageListDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    bool hasTemplate() const { return m_loaded; }
    // Fill of a row in the given state: 0 normal, 1 under the pointer, 2 selected.
    static QColor rowFill(int state);

    static constexpr int kGroupHeight = 70;
    static constexpr int kItemHeight = 100;

private:
    struct Cell {
        QString name;
        QRect rect;  // within its part
        QFont font;
        QColor color;
        Qt::Alignment align;
        bool wrap = false;
    };
    std::vector<Cell> m_group, m_item;
    int m_groupHeight = kGroupHeight;
    int m_itemHeight = kItemHeight;
    int m_templateWidth = 0;
    bool m_loaded = false;
    QPixmap m_dot;
};

}  // namespace norvela
