/*
 * Answers whether a notice is still unread and draws the message list's rows. The delegate loads
 * the layout template once, in its constructor, and copies the widgets' places, fonts and colours
 * into plain cells. After that, sizeHint and paint work from those cells and the model's roles, so
 * drawing a row touches no template widget. When the template cannot be used, m_loaded stays false
 * and rows are drawn as plain text at the default heights.
 */
#include "ui/main/notice_store.h"

#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QPainter>

namespace norvela {

NoticeStore& NoticeStore::instance()
{
    static NoticeStore store;
    return store;
}

bool NoticeStore::anyUnread() const
{
    // A mark other than 0 counts as read, and an empty store has nothing unread.
    for (const auto& [id, n] : notices)
        if (n.read == 0) return true;
    return false;
}

MessageListDelegate::MessageListDelegate(QObject* parent)
    : QStyledItemDelegate(parent), m_dot(ui::resourcePicture(QStringLiteral("dot.png")))
{
    auto root = ui::loadLayout(QStringLiteral("lvtmp_msgitem.xml"), nullptr);
    if (!root) return;
    // Polishing applies the style sheet, so the fonts and colours copied below are the styled
    // ones.
    root->ensurePolished();
    m_templateWidth = root->width();
    auto collect = [](QWidget* part, std::vector<Cell>& cells) {
        for (QWidget* w : part->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            w->ensurePolished();
            Cell c;
            c.name = w->objectName();
            // Relative to the part, not the root, so paint has only to add the row's top-left
            // corner.
            c.rect = w->geometry();
            c.font = w->font();
            c.color = w->palette().color(QPalette::WindowText);
            auto* label = qobject_cast<QLabel*>(w);
            c.align = label ? label->alignment() : Qt::AlignLeft | Qt::AlignVCenter;
            c.wrap = label && label->wordWrap();
            cells.push_back(c);
        }
    };
    QWidget* group = root->findChild<QWidget*>(QStringLiteral("group"), Qt::FindDirectChildrenOnly);
    QWidget* item = root->findChild<QWidget*>(QStringLiteral("item"), Qt::FindDirectChildrenOnly);
    // Both parts are required: leaving here keeps the default heights of 70 and 100 for the plain
    // drawing.
    if (!group || !item) return;
    collect(group, m_group);
    collect(item, m_item);
    m_groupHeight = group->height();
    m_itemHeight = item->height();
    m_loaded = true;
}

QColor MessageListDelegate::rowFill(int state)
{
    // 0xF28116 with red in the lowest byte: the accent blue, alpha 38 when hot.
    return state == 0 ? QColor(0x16, 0x81, 0xF2, 0) : QColor(0x16, 0x81, 0xF2, 38);
}

QSize MessageListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool group = index.data(ui::ItemModel::GroupRole).toBool();
    int width = option.rect.width();
    if (auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) width = view->viewport()->width();
    return {std::max(width, 1), group ? m_groupHeight : m_itemHeight};
}

void MessageListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QStringList fields = index.data(ui::ItemModel::FieldsRole).toStringList();
    const QRect r = option.rect;
    // Selection wins when a selected row is also under the pointer.
    const int state = (option.state & QStyle::State_Selected) ? 2 : (option.state & QStyle::State_MouseOver) ? 1 : 0;
    const QColor fill = rowFill(state);
    if (fill.alpha() > 0) p->fillRect(r, fill);
    const bool group = index.data(ui::ItemModel::GroupRole).toBool();
    if (!m_loaded) {
        p->setPen(option.palette.color(QPalette::Text));
        p->drawText(r.adjusted(12, 0, -12, 0), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap,
                    fields.value(group ? 1 : 2));
        p->restore();
        return;
    }
    // Cells reaching the template's right part grow with the list's width.
    const int extra = r.width() - m_templateWidth;
    for (const Cell& c : group ? m_group : m_item) {
        QRect cell = c.rect.translated(r.topLeft());
        // The cell's own width decides. With a template 300 wide and a row of 360, extra is 60: a
        // cell of 150 becomes 210, one of 40 stays. A narrower row makes extra negative, hence the
        // floor at 0.
        if (c.rect.width() > 100) cell.setWidth(std::max(0, cell.width() + extra));
        if (c.name == QLatin1String("unread")) {
            if (group && index.data(ui::ItemModel::MarkRole).toBool()) p->drawPixmap(cell, m_dot);
            continue;
        }
        if (c.name == QLatin1String("line")) {
            p->fillRect(cell, c.color);
            continue;
        }
        bool ok = false;
        // "name2" gives 2 - 1 = column 1, the title; "name" without a number and "name0" are
        // skipped.
        const int column = c.name.startsWith(QLatin1String("name")) ? c.name.mid(4).toInt(&ok) - 1 : -1;
        if (!ok || column < 0) continue;
        p->setFont(c.font);
        p->setPen(c.color);
        const QString text = fields.value(column);
        if (c.wrap) p->drawText(cell, int(c.align) | Qt::TextWordWrap, text);
        else p->drawText(cell, int(c.align), QFontMetrics(c.font).elidedText(text, Qt::ElideRight, cell.width()));
    }
    p->restore();
}

}  // namespace norvela
