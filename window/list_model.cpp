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
    beginRemoveRows({}, 0, rowCount() - 1);
    rows_.clear();
    endRemoveRows();
}

void ListModel::insertAt(int index, const QString& title) {
    const int at = (index < 0 || index > rowCount()) ? rowCount() : index;
    beginInsertRows({}, at, at);
    std::array<QString, kColumns> row;
    row[0] = title;
    rows_.insert(rows_.begin() + at, std::move(row));
    endInsertRows();
}

bool ListModel::setCell(int row, int column, const QString& text) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return false;
    rows_[static_cast<size_t>(row)][static_cast<size_t>(column)] = text;
    const QModelIndex i = index(row, column);
    emit dataChanged(i, i, {Qt::DisplayRole});
    return true;
}

QString ListModel::cell(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= kColumns) return {};
    return rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
}

}  // namespace kestrane
