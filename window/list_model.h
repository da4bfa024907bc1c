// The rows of the result list (ResultList): seven fixed columns, plain texts.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <array>
#include <vector>

namespace kestrane {

class ListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kColumns = 7;
    explicit ListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    void removeAll();
    // At the 0-based index; at the end when the index is negative or past the end.
    void insertAt(int index, const QString& title);
    // False when there is no such cell.
    bool setCell(int row, int column, const QString& text);
    QString cell(int row, int column) const;

    static const std::array<QString, kColumns>& titles();
    static const std::array<int, kColumns>& widths();

private:
    std::vector<std::array<QString, kColumns>> rows_;
};

}  // namespace kestrane
