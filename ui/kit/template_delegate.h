// Draws list rows after an item template of the resource folder: the template's
// size is the row size, its named cells say where each field, the check mark, the
// picture, the mark and the delete button go, and their fonts and colours come from
// the style sheet. A click on the template's "delete" cell is reported as such.
#pragma once

#include <QFont>
#include <QHash>
#include <QPalette>
#include <QPixmap>
#include <QRect>
#include <QStyledItemDelegate>

#include <memory>
#include <vector>

class QTreeView;

namespace norvela::ui {

class TemplateDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // templateFile: an item template of the resource folder. When it does not load,
    // rows are drawn as plain text of their first field. The template is read when a row
    // is first measured or drawn (a list on a page nobody opened never reads it), once for
    // all delegates of the same template.
    explicit TemplateDelegate(const QString& templateFile, QObject* parent = nullptr);

    bool hasTemplate() const { return look().loaded; }
    QSize templateSize() const { return look().size; }
    // Stretch cells to the view's width instead of the template's (lists).
    void setStretch(bool stretch) { m_stretch = stretch; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

    // Header texts and widths of a table from a template's cells ("name0".."nameN").
    static void applyColumns(QTreeView* view, const QString& templateFile);
    // A template row draws every field itself: a tree shows its first column only.
    static void showFirstColumnOnly(QTreeView* view);

signals:
    void deleteClicked(const QModelIndex& index);

private:
    struct Cell {
        QString name;
        QString kind;  // the cell's "cls"
        QRect rect;
        QFont font;
        QColor color;
        Qt::Alignment align;
        bool rightAnchored = false;  // "anchor" = "right": keeps to the row's right edge
    };
    // What a template says, shared by the delegates of one template file.
    struct Look {
        bool loaded = false;
        QSize size{200, 30};
        QColor hover;
        QColor selected;
        std::vector<Cell> cells;
        QPixmap checkOn, checkOff, remove, dot;
    };
    static std::shared_ptr<const Look> readLook(const QString& templateFile);
    const Look& look() const;
    QRect place(const Cell& cell, const QStyleOptionViewItem& option) const;

    QString m_file;
    bool m_stretch = true;
    mutable std::shared_ptr<const Look> m_look;
};

}  // namespace norvela::ui
