#include "ui/main/notice_store.h"

#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"

#include <QPainter>

namespace norvela {

NoticeStore& NoticeStore::instance()
{
    static NoticeStore store;
    return store;
}

bool NoticeStore::anyUnread() const
{
    for (const auto& [id, n] : notices)
        if (n.read == 0) return true;
    return false;
}

MessageListDelegate::MessageListDelegate(QObject* parent)
    : QStyledItemDelegate(parent), m_dot(ui::resourcePicture(QStringLiteral("dot.png")))
{
}

QSize MessageListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const bool group = index.data(ui::ItemModel::GroupRole).toBool();
    return {std::max(option.rect.width(), 1), group ? kGroupHeight : kItemHeight};
}

void MessageListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QStringList fields = index.data(ui::ItemModel::FieldsRole).toStringList();
    const QRect r = option.rect;
    const QPalette& pal = option.palette;
    if (option.state & (QStyle::State_Selected | QStyle::State_MouseOver)) {
        p->setPen(Qt::NoPen);
        p->setBrush(pal.color(QPalette::AlternateBase));
        p->drawRoundedRect(QRectF(r).adjusted(2, 1, -2, -1), 6, 6);
    }
    if (index.data(ui::ItemModel::GroupRole).toBool()) {
        if (index.data(ui::ItemModel::MarkRole).toBool()) {
            const QRect dot(r.left() + 12, r.top() + 29, 8, 8);
            if (!m_dot.isNull()) {
                p->drawPixmap(dot, m_dot);
            } else {
                p->setPen(Qt::NoPen);
                p->setBrush(pal.color(QPalette::Highlight));
                p->drawEllipse(dot);
            }
        }
        QFont title = option.font;
        title.setBold(true);
        title.setPixelSize(15);
        p->setFont(title);
        p->setPen(pal.color(QPalette::Text));
        const QRect titleRect(r.left() + 28, r.top() + 8, r.width() - 40, 26);
        p->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                    QFontMetrics(title).elidedText(fields.value(1), Qt::ElideRight, titleRect.width()));
        QFont small = option.font;
        small.setPixelSize(12);
        p->setFont(small);
        p->setPen(pal.color(QPalette::PlaceholderText));
        p->drawText(QRect(r.left() + 28, r.top() + 36, r.width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter,
                    fields.value(0));
        p->setPen(pal.color(QPalette::Mid));
        p->drawLine(r.left() + 12, r.bottom(), r.right() - 12, r.bottom());
    } else {
        QFont body = option.font;
        body.setPixelSize(13);
        p->setFont(body);
        p->setPen(pal.color(QPalette::Text));
        p->drawText(QRect(r.left() + 28, r.top() + 6, r.width() - 44, r.height() - 12),
                    Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, fields.value(2));
    }
    p->restore();
}

}  // namespace norvela
