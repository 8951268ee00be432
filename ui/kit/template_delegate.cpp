/*
 * Turns a layout file into plain drawing data and paints item rows from it, with no widgets per
 * row. The template's widgets live only while readLook copies their geometry, fonts, colours and
 * alignment; look() then keeps that copy for the delegate's life. Painting, measuring and click
 * testing all start from look(), and painting and click testing share place(), so a cell is hit
 * where it is drawn. The two static helpers set up a tree view instead and need its model in place
 * first to take full effect.
 */
#include "ui/kit/template_delegate.h"

#include "ui/kit/item_model.h"
#include "ui/kit/layout_loader.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTreeView>

namespace norvela::ui {

TemplateDelegate::TemplateDelegate(const QString& templateFile, QObject* parent)
    : QStyledItemDelegate(parent), m_file(templateFile)
{
}

std::shared_ptr<const TemplateDelegate::Look> TemplateDelegate::readLook(const QString& templateFile)
{
    // Held by the delegates only: the last one to go takes the pixmaps and fonts with it,
    // while the application still exists.
    static QHash<QString, std::weak_ptr<const Look>> shared;
    // An unknown file and one whose last delegate has gone both give a null lock, so both are read
    // afresh.
    if (auto known = shared.value(templateFile).lock()) return known;
    auto look = std::make_shared<Look>();
    // The pictures and the style sheet come from loadResourceBundle, so it has to run before the
    // first row is measured or drawn: a look read earlier is kept as it is, with null pixmaps.
    look->checkOn = QPixmap(resourcePicture(QStringLiteral("check_on.png")));
    look->checkOff = QPixmap(resourcePicture(QStringLiteral("check_off.png")));
    look->remove = QPixmap(resourcePicture(QStringLiteral("delete.png")));
    look->dot = QPixmap(resourcePicture(QStringLiteral("dot.png")));
    if (auto root = loadLayout(templateFile, nullptr)) {
        look->loaded = true;
        // The root is never shown, so nothing else would polish it; without this the palette and
        // font would be read before the style sheet has set them.
        root->ensurePolished();
        look->size = root->size();
        // The style sheet gives the template root its row colours through two properties.
        look->hover = root->palette().color(QPalette::AlternateBase);
        look->selected = root->palette().color(QPalette::Highlight);
        // Direct children only: their geometry is relative to the root and so serves as row
        // coordinates, which a nested widget's would not.
        for (QWidget* w : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            w->ensurePolished();
            Cell c;
            c.name = w->objectName();
            c.kind = w->property("cls").toString();
            c.rightAnchored = w->property("anchor").toString() == QLatin1String("right");
            c.rect = w->geometry();
            c.font = w->font();
            c.color = w->palette().color(QPalette::WindowText);
            auto* label = qobject_cast<QLabel*>(w);
            c.align = label ? label->alignment() : Qt::AlignLeft | Qt::AlignVCenter;
            // A label aligned only to the right becomes right and vertically centred; with no
            // vertical flag drawText would put the text at the top.
            if (label && !(c.align & Qt::AlignVertical_Mask)) c.align |= Qt::AlignVCenter;
            look->cells.push_back(c);
        }
    }
    // A failed load is stored too, with loaded false and no cells, so delegates sharing it do not
    // try the file again.
    shared.insert(templateFile, look);
    return look;
}

const TemplateDelegate::Look& TemplateDelegate::look() const
{
    if (!m_look) m_look = readLook(m_file);
    return *m_look;
}

// Moves a cell from template to view coordinates and, when stretching, hands it the width the row
// has beyond the template. With a 200 px template and a 260 px row, extra is 60: a 16 px cell
// ending at 180 moves 60 to the right, and a 100 px "name" cell becomes 160 wide. In a row
// narrower than the template extra is negative, hence the floor of 0.
QRect TemplateDelegate::place(const Cell& cell, const QStyleOptionViewItem& option) const
{
    QRect r = cell.rect.translated(option.rect.topLeft());
    const Look& l = look();
    if (m_stretch && l.loaded) {
        const int extra = option.rect.width() - l.size.width();
        // Cells that end at the template's right edge move with it; wide text cells grow.
        if (cell.rightAnchored || (cell.rect.right() >= l.size.width() - 40 && cell.rect.width() < 40))
            r.translate(extra, 0);
        else if (cell.name.startsWith(QLatin1String("name")) || cell.name == QLatin1String("group"))
            r.setWidth(std::max(0, r.width() + extra));
    }
    return r;
}

void TemplateDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const Look& l = look();
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setRenderHint(QPainter::SmoothPixmapTransform);
    const bool selected = option.state & QStyle::State_Selected;
    const bool hover = option.state & QStyle::State_MouseOver;
    if (selected || hover) {
        QColor fill = selected ? l.selected : l.hover;
        p->setPen(Qt::NoPen);
        p->setBrush(fill);
        // Inset so that neighbouring rows' fills do not touch: a 200 x 30 row gets a 196 x 28
        // fill.
        p->drawRoundedRect(QRectF(option.rect).adjusted(2, 1, -2, -1), 6, 6);
    }
    if (!l.loaded) {
        p->setPen(option.palette.color(QPalette::Text));
        p->drawText(option.rect.adjusted(8, 0, -8, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
        p->restore();
        return;
    }
    // Null for any other model class; the text cells then stay blank, while cells fed by roles are
    // still drawn.
    const auto* model = qobject_cast<const ItemModel*>(index.model());
    const bool group = index.data(ItemModel::GroupRole).toBool();
    const QStringList fields = index.data(ItemModel::FieldsRole).toStringList();
    for (const Cell& c : l.cells) {
        const QRect r = place(c, option);
        // A group row draws this cell alone, from its first field, and an ordinary row skips it;
        // the test below drops the other cells of a group row.
        if (c.name == QLatin1String("group")) {
            if (!group) continue;
            p->setFont(c.font);
            p->setPen(c.color);
            p->drawText(r, int(c.align), fields.value(0));
            continue;
        }
        if (group) continue;
        if (c.name == QLatin1String("check")) {
            const QPixmap& pm = index.data(ItemModel::CheckedRole).toBool() ? l.checkOn : l.checkOff;
            p->drawPixmap(r, pm);
        } else if (c.name == QLatin1String("delete")) {
            if (selected || hover) p->drawPixmap(r, l.remove);
        } else if (c.name == QLatin1String("unread")) {
            if (index.data(ItemModel::MarkRole).toBool()) p->drawPixmap(r, l.dot);
        } else if (c.name == QLatin1String("pic")) {
            const QPixmap pm = index.data(Qt::DecorationRole).value<QPixmap>();
            if (!pm.isNull()) p->drawPixmap(r, pm);
        } else if (model) {
            const int col = model->columnOf(c.name);
            // Skips cells whose name is no column, and rows that carry fewer fields than the model
            // has columns.
            if (col < 0 || col >= fields.size()) continue;
            p->setFont(c.font);
            p->setPen(c.color);
            // Measured with the cell's own font against the placed width, so a stretched cell
            // shows more text before it is cut.
            const QString text = QFontMetrics(c.font).elidedText(fields.at(col), Qt::ElideRight, r.width());
            p->drawText(r, int(c.align), text);
        }
    }
    p->restore();
}

QSize TemplateDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const
{
    if (m_stretch) {
        // Rows span the view; the option's rect is often empty when sizes are asked for.
        int width = option.rect.width();
        if (auto* view = qobject_cast<const QAbstractItemView*>(option.widget)) width = view->viewport()->width();
        // Without a template the height is Look's default of 30.
        return {std::max(width, 1), look().size.height()};
    }
    return look().size;
}

bool TemplateDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                                   const QModelIndex& index)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        auto* me = static_cast<QMouseEvent*>(event);
        for (const Cell& c : look().cells) {
            if (c.name == QLatin1String("delete") && place(c, option).contains(me->position().toPoint())) {
                emit deleteClicked(index);
                // Handled here, so the base class does not see this release.
                return true;
            }
        }
    }
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}

void TemplateDelegate::showFirstColumnOnly(QTreeView* view)
{
    if (!view || !view->model()) return;
    // Covers the columns present now; columns added later stay visible until this is called again.
    for (int c = 1; c < view->model()->columnCount(); ++c) view->setColumnHidden(c, true);
}

void TemplateDelegate::applyColumns(QTreeView* view, const QString& templateFile)
{
    if (!view) return;
    // Loads the file itself instead of using readLook, because a Look does not keep the label
    // texts.
    auto root = loadLayout(templateFile, nullptr);
    if (!root) return;
    QStringList headers;
    QList<int> widths;
    for (QWidget* w : root->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->objectName().startsWith(QLatin1String("name"))) continue;
        auto* label = qobject_cast<QLabel*>(w);
        // Columns follow the order of the children, not the number in the name; a cell that is no
        // label still adds an empty header, which keeps texts and widths in step.
        headers << (label ? label->text() : QString());
        widths << w->width();
    }
    if (auto* m = qobject_cast<ItemModel*>(view->model())) m->setHeaders(headers);
    for (int i = 0; i < widths.size(); ++i) view->header()->resizeSection(i, widths.at(i));
    view->header()->setSectionsMovable(false);
    view->header()->setSectionResizeMode(QHeaderView::Fixed);
    // The last column fills the remaining width, so its template width does not hold.
    view->header()->setStretchLastSection(true);
}

}  // namespace norvela::ui
