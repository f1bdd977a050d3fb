// The rows' look: the item's picture, its text as plain text with each of its
// lines on a line of its own and, for items that name a configured
// application, a checkbox; a light blue fill when selected, else a light blue
// to white gradient from the top.
#pragma once

#include <QStyledItemDelegate>

namespace kestrin::app {

class TableView;

class TableCell : public QStyledItemDelegate {
public:
    explicit TableCell(TableView* table);

    // The height of a row; a row of three lines, as the local server's, is taller.
    static constexpr int kRowHeight = 48;
    static constexpr int kLocalServerRowHeight = 58;
    static constexpr int kTallerRowLines = 3;
    // Where a row's checkbox lies.
    static QRect CheckboxRect(const QRect& row);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Over a row's checkbox, the tooltip says what it does; elsewhere on a
    // row whose text is cut short, it shows the whole text.
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    TableView* m_table;
};

}  // namespace kestrin::app
