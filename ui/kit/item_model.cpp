/*
 * Holds the rows of a list or a two-level tree and serves them to Qt's views. Each index carries
 * its place in its internal id, from which rowAt finds the stored row; the field access, the
 * setters, data and setData all go through it. Changes to the set of rows are wrapped in Qt's
 * begin and end calls, while changes within a row end in rowChanged. Both kinds have to go through
 * these methods, or the views keep showing the old state.
 */
#include "ui/kit/item_model.h"

namespace norvela::ui {

// Children carry their group's row + 1 as internal id; top-level rows carry 0.

ItemModel::ItemModel(QStringList columns, QObject* parent)
    : QAbstractItemModel(parent), m_columns(std::move(columns))
{
    // At least one column exists from here on, so columnCount() - 1 is a valid last column in the
    // signals below.
    if (m_columns.isEmpty()) m_columns << QStringLiteral("name");
}

void ItemModel::setHeaders(QStringList headers)
{
    m_headers = std::move(headers);
    emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void ItemModel::clear()
{
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

void ItemModel::setRows(std::vector<ItemRow> rows)
{
    // Only two levels are served: children inside a child row would be stored, but rowCount
    // reports none for it.
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

int ItemModel::addRow(ItemRow row)
{
    const int at = topCount();
    // The new row's position is the old count, 3 for a list of three, and has to be announced
    // before the vector grows.
    beginInsertRows({}, at, at);
    m_rows.push_back(std::move(row));
    endInsertRows();
    return at;
}

int ItemModel::addChild(int group, ItemRow row)
{
    // An unknown group gives -1; otherwise the result is the position within the group, not in the
    // whole list.
    if (group < 0 || group >= topCount()) return -1;
    auto& kids = m_rows[static_cast<size_t>(group)].children;
    const int at = static_cast<int>(kids.size());
    beginInsertRows(index(group, 0), at, at);
    kids.push_back(std::move(row));
    endInsertRows();
    return at;
}

bool ItemModel::removeAt(const QModelIndex& idx)
{
    if (!rowAt(idx)) return false;
    // The parent is worked out first because it decides which vector loses the row. Removing a
    // group takes its children along.
    const QModelIndex par = idx.parent();
    beginRemoveRows(par, idx.row(), idx.row());
    if (par.isValid()) {
        auto& kids = m_rows[static_cast<size_t>(par.row())].children;
        kids.erase(kids.begin() + idx.row());
    } else {
        m_rows.erase(m_rows.begin() + idx.row());
    }
    endRemoveRows();
    return true;
}

const ItemRow* ItemModel::rowAt(const QModelIndex& idx) const
{
    // An index of a proxy model is refused here, so callers must map it to this model first.
    if (!idx.isValid() || idx.model() != this) return nullptr;
    const quintptr g = idx.internalId();
    if (g == 0) {
        if (idx.row() < 0 || idx.row() >= topCount()) return nullptr;
        return &m_rows[static_cast<size_t>(idx.row())];
    }
    // Internal id 5 means group row 4, so an index with row 2 and id 5 leads to
    // m_rows[4].children[2].
    const size_t group = static_cast<size_t>(g - 1);
    if (group >= m_rows.size()) return nullptr;
    const auto& kids = m_rows[group].children;
    if (idx.row() < 0 || idx.row() >= static_cast<int>(kids.size())) return nullptr;
    return &kids[static_cast<size_t>(idx.row())];
}

// Writing through this pointer tells the views nothing, unlike the setters. The pointer is good
// only until rows are added or removed, since the vectors may move their contents.
ItemRow* ItemModel::rowAt(const QModelIndex& idx)
{
    return const_cast<ItemRow*>(static_cast<const ItemModel*>(this)->rowAt(idx));
}

QString ItemModel::field(const QModelIndex& idx, const QString& column) const
{
    const ItemRow* r = rowAt(idx);
    const int c = columnOf(column);
    // A row may have fewer fields than the model has columns; the missing ones read as empty.
    if (!r || c < 0 || c >= r->fields.size()) return {};
    return r->fields.at(c);
}

void ItemModel::setField(const QModelIndex& idx, const QString& column, const QString& value)
{
    ItemRow* r = rowAt(idx);
    const int c = columnOf(column);
    // Short rows are padded up to the column: with one field present and c = 3, three empty
    // strings are added and index 3 exists.
    if (!r || c < 0) return;
    while (r->fields.size() <= c) r->fields << QString();
    if (r->fields[c] == value) return;  // an unchanged report repaints nothing
    r->fields[c] = value;
    rowChanged(idx);
}

void ItemModel::setTip(const QModelIndex& idx, const QString& column, const QString& tip)
{
    ItemRow* r = rowAt(idx);
    const int c = columnOf(column);
    if (!r || c < 0) return;
    while (r->tips.size() <= c) r->tips << QString();
    // Setting an empty tip brings the field's own text back as the tooltip, see data.
    if (r->tips[c] == tip) return;
    r->tips[c] = tip;
    rowChanged(idx);
}

void ItemModel::setChecked(const QModelIndex& idx, bool checked)
{
    // No comparison with the old value here or in the next two setters: each call on a valid row
    // repaints it.
    if (ItemRow* r = rowAt(idx)) {
        r->checked = checked;
        rowChanged(idx);
    }
}

void ItemModel::setMarked(const QModelIndex& idx, bool marked)
{
    if (ItemRow* r = rowAt(idx)) {
        r->marked = marked;
        rowChanged(idx);
    }
}

void ItemModel::setPicture(const QModelIndex& idx, const QPixmap& picture)
{
    if (ItemRow* r = rowAt(idx)) {
        r->picture = picture;
        rowChanged(idx);
    }
}

void ItemModel::rowChanged(const QModelIndex& idx)
{
    // The whole row is reported because check state, mark and picture belong to the row, not to
    // one cell. No roles are named, which tells views that any of them may have changed.
    emit dataChanged(idx.siblingAtColumn(0), idx.siblingAtColumn(columnCount() - 1));
}

QModelIndex ItemModel::index(int row, int column, const QModelIndex& par) const
{
    if (row < 0 || column < 0 || column >= columnCount()) return {};
    if (!par.isValid()) {
        if (row >= topCount()) return {};
        return createIndex(row, column, quintptr(0));
    }
    // A child row cannot be a parent itself. Under group row 4 the new index gets internal id 5,
    // so that 0 stays free for top-level rows.
    if (par.internalId() != 0 || par.row() >= topCount()) return {};
    if (row >= static_cast<int>(m_rows[static_cast<size_t>(par.row())].children.size())) return {};
    return createIndex(row, column, quintptr(par.row() + 1));
}

QModelIndex ItemModel::parent(const QModelIndex& child) const
{
    if (!child.isValid() || child.internalId() == 0) return {};
    // The reverse of index: internal id 5 gives row 4, in column 0 whatever the child's column.
    return createIndex(static_cast<int>(child.internalId() - 1), 0, quintptr(0));
}

int ItemModel::rowCount(const QModelIndex& par) const
{
    if (!par.isValid()) return topCount();
    // Only column 0 of a group has children, as Qt's views expect of a tree.
    if (par.internalId() != 0 || par.column() != 0 || par.row() >= topCount()) return 0;
    return static_cast<int>(m_rows[static_cast<size_t>(par.row())].children.size());
}

int ItemModel::columnCount(const QModelIndex&) const
{
    return static_cast<int>(m_columns.size());
}

QVariant ItemModel::data(const QModelIndex& idx, int role) const
{
    const ItemRow* r = rowAt(idx);
    if (!r) return {};
    switch (role) {
    case Qt::ToolTipRole:
        // Without a tip of its own, a cell shows its full text, which helps where the column cuts
        // it off.
        if (idx.column() < r->tips.size() && !r->tips.at(idx.column()).isEmpty()) return r->tips.at(idx.column());
        return idx.column() < r->fields.size() ? r->fields.at(idx.column()) : QString();
    case Qt::DisplayRole:
        return idx.column() < r->fields.size() ? r->fields.at(idx.column()) : QString();
    case CheckedRole:
        return r->checked;
    case Qt::DecorationRole:
        return r->picture.isNull() ? QVariant() : QVariant(r->picture);
    case FieldsRole:
        return r->fields;
    case GroupRole:
        // A group without children answers false, just like a plain row.
        return !idx.parent().isValid() && !r->children.empty();
    case MarkRole:
        return r->marked;
    case RowDataRole:
        return r->data;
    default:
        return {};
    }
}

bool ItemModel::setData(const QModelIndex& idx, const QVariant& value, int role)
{
    ItemRow* r = rowAt(idx);
    if (!r) return false;
    if (role == CheckedRole) {
        r->checked = value.toBool();
    } else if (role == Qt::EditRole || role == Qt::DisplayRole) {
        while (r->fields.size() <= idx.column()) r->fields << QString();
        r->fields[idx.column()] = value.toString();
    } else if (role == RowDataRole) {
        r->data = value;
    } else if (role == MarkRole) {
        r->marked = value.toBool();
    } else {
        // Unsupported roles leave before rowChanged, so a refused write signals nothing.
        return false;
    }
    rowChanged(idx);
    return true;
}

Qt::ItemFlags ItemModel::flags(const QModelIndex& idx) const
{
    if (!idx.isValid()) return Qt::NoItemFlags;
    // Without ItemIsEditable the views open no editor, although setData accepts EditRole from
    // code.
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QVariant ItemModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < m_headers.size())
        return m_headers.at(section);
    // Sections without a header text get Qt's default, the section number counted from 1: section
    // 2 shows 3.
    return QAbstractItemModel::headerData(section, orientation, role);
}

}  // namespace norvela::ui
