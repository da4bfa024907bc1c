// The rows of the result list (ResultList): seven fixed columns, plain texts.
#pragma once

#include <QAbstractTableModel>
#include <QStringList>
#include <array>
#include <vector>

namespace kestrane {

// One change of the list, as the window's operations make it.
struct ListChange {
    enum class Kind { RemoveAll, Insert, SetCell };
    Kind kind;
    int row = 0;     // Insert: the index (negative or past the end: at the end); SetCell: the row
    int column = 0;  // SetCell only
    QString text;    // Insert: the title; SetCell: the cell's text
};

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
    // The changes in order, with the effect of making them one by one. Rows added at the end are filled
    // first and go in together, with one notice for the run rather than one per row and cell.
    void apply(std::vector<ListChange>& changes);

    static const std::array<QString, kColumns>& titles();
    static const std::array<int, kColumns>& widths();

private:
    std::vector<std::array<QString, kColumns>> rows_;
};

}  // namespace kestrane
