/*
 * Holds the result list as rows of seven strings, served to Qt views through the table-model
 * overrides, with shared static tables for the column titles and widths. Single edits go through
 * removeAll, insertAt and setCell, each sending its own Qt notice. apply replays a vector of
 * changes through those same methods, except that inserts landing at the end are gathered, filled
 * with their later cell changes, and added under one insert notice.
 */
#include "window/list_model.h"

namespace kestrane {

ListModel::ListModel(QObject* parent) : QAbstractTableModel(parent) {}

const std::array<QString, ListModel::kColumns>& ListModel::titles() {
    // The leading blanks are part of the titles.
    static const std::array<QString, kColumns> t = {QStringLiteral("                    违章原因"),
                                                    QStringLiteral("      违章时间"),
                                                    QStringLiteral("        违章地点"),
                                                    QStringLiteral("违章代码"),
                                                    QStringLiteral("     采集部门"),
                                                    QStringLiteral(" 扣分"),
                                                    QStringLiteral("大约罚款")};
    return t;
}

const std::array<int, ListModel::kColumns>& ListModel::widths() {
    static const std::array<int, kColumns> w = {276, 126, 155, 60, 115, 49, 60};
    return w;
}

int ListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent has no children, so the table stays flat.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumns; }

QVariant ListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole) return rows_[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

QVariant ListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= kColumns) return {};
    if (role == Qt::DisplayRole) return titles()[static_cast<size_t>(section)];
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

Qt::ItemFlags ListModel::flags(const QModelIndex& index) const {
    return index.isValid() ? (Qt::ItemIsEnabled | Qt::ItemIsSelectable) : Qt::NoItemFlags;
}

void ListModel::removeAll() {
    if (rows_.empty()) return;
    // The early return keeps an empty list from sending a removal notice whose last row is before
    // its first.
    beginRemoveRows({}, 0, rowCount() - 1);
    rows_.clear();
    endRemoveRows();
}

void ListModel::insertAt(int index, const QString& title) {
    // With 3 rows, an index of 5 or -1 gives at = 3 and the row is appended; an index of 3 appends
    // too.
    const int at = (index < 0 || index > rowCount()) ? rowCount() : index;
    beginInsertRows({}, at, at);
    // Only the first cell of the new row is set; the other six start as empty strings.
    std::array<QString, kColumns> row;
    row[0] = title;
    rows_.insert(rows_.begin() + at, std::move(row));
    endInsertRows();
}

bool ListModel::setCell(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return false;
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
    const QModelIndex i = index(row, column);
    // Only the one changed cell and the display role are announced.
    emit dataChanged(i, i, {Qt::DisplayRole});
    return true;
}

void ListModel::apply(std::vector<ListChange>& changes) {
    for (size_t i = 0; i < changes.size();) {
        ListChange& c = changes[i];
        // An Insert at or past the last row, or with a negative row, opens a batched run; every
        // other change is made at once with its own notice.
        const bool atEnd = c.kind == ListChange::Kind::Insert && (c.row < 0 || c.row >= rowCount());
        if (!atEnd) {
            if (c.kind == ListChange::Kind::RemoveAll) {
                removeAll();
            } else if (c.kind == ListChange::Kind::Insert) {
                insertAt(c.row, c.text);
            } else {
                setCell(c.row, c.column, c.text);
            }
            ++i;
            continue;
        }
        // A run of rows for the end, and the cells set on them while they are still the last ones.
        const int first = rowCount();
        std::vector<std::array<QString, kColumns>> fresh;
        for (; i < changes.size(); ++i) {
            ListChange& d = changes[i];
            // total is the existing rows plus those gathered so far.
            const int total = first + static_cast<int>(fresh.size());
            if (d.kind == ListChange::Kind::Insert && (d.row < 0 || d.row >= total)) {
                // Texts of batched changes are moved out of the caller's vector and left empty,
                // which is why it is taken by non-const reference.
                fresh.emplace_back()[0] = std::move(d.text);
            } else if (d.kind == ListChange::Kind::SetCell && d.row >= first && d.column >= 0 && d.column < kColumns) {
                // With first = 4 and two rows gathered, total = 6: a cell on row 5 goes to
                // fresh[1], and one on row 6 is dropped, as setCell would refuse it.
                if (d.row < total)
                    fresh[static_cast<size_t>(d.row - first)][static_cast<size_t>(d.column)] = std::move(d.text);
            } else if (d.kind == ListChange::Kind::SetCell && (d.row < 0 || d.column < 0 || d.column >= kColumns)) {
                // no such cell: nothing to do
            } else {
                // i is not advanced, so the outer loop makes this change after the run is
                // inserted.
                break;  // a change of the rows before the run, or a removal: made after the run is in
            }
        }
        // fresh always has at least one row here, because the run opens on an end insert; with
        // first = 4 and three rows, the notice covers rows 4 to 6.
        beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        endInsertRows();
    }
}

QString ListModel::cell(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return {};
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

}  // namespace kestrane
