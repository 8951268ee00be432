// The model behind every list of the window: rows of named text fields (the
// template's "name1", "name2", ...), a check state, a picture, user data and an
// unread mark, optionally under group rows. One model, no widget per row, so lists
// of ten thousand rows build in one reset.
#pragma once

#include <QAbstractItemModel>
#include <QPixmap>
#include <QStringList>
#include <QVariant>

#include <vector>

namespace norvela::ui {

struct ItemRow {
    QStringList fields;  // in the model's column order
    QStringList tips;    // tooltips by column; an empty one shows the field itself
    bool checked = false;
    bool marked = false;  // the template's mark (unread dot, for instance)
    QVariant data;
    QPixmap picture;
    std::vector<ItemRow> children;  // only on group rows
};

class ItemModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role {
        FieldsRole = Qt::UserRole + 1,   // QStringList of all fields of the row
        GroupRole,                        // bool: a group row
        MarkRole,                         // bool: the template's mark is shown
        RowDataRole,                      // the row's user data
        CheckedRole,                      // bool: the template's check mark is on
    };

    explicit ItemModel(QStringList columns, QObject* parent = nullptr);

    // Column names, for the delegate to match template cells with fields.
    const QStringList& columns() const { return m_columns; }
    int columnOf(const QString& name) const { return static_cast<int>(m_columns.indexOf(name)); }
    void setHeaders(QStringList headers);

    // Whole-list changes in one reset.
    void clear();
    void setRows(std::vector<ItemRow> rows);

    // Top-level rows (or groups) and the children of group g.
    int addRow(ItemRow row);
    int addChild(int group, ItemRow row);
    bool removeAt(const QModelIndex& index);
    const ItemRow* rowAt(const QModelIndex& index) const;
    ItemRow* rowAt(const QModelIndex& index);
    int topCount() const { return static_cast<int>(m_rows.size()); }
    const std::vector<ItemRow>& rows() const { return m_rows; }

    QString field(const QModelIndex& index, const QString& column) const;
    void setField(const QModelIndex& index, const QString& column, const QString& value);
    void setTip(const QModelIndex& index, const QString& column, const QString& tip);
    void setChecked(const QModelIndex& index, bool checked);
    void setMarked(const QModelIndex& index, bool marked);
    void setPicture(const QModelIndex& index, const QPixmap& picture);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void rowChanged(const QModelIndex& index);

    QStringList m_columns;
    QStringList m_headers;
    std::vector<ItemRow> m_rows;
};

}  // namespace norvela::ui
