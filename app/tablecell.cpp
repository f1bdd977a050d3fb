#include "tablecell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QToolTip>
#include <algorithm>

#include "tableview.h"

namespace kestrin::app {
namespace {

constexpr int kMargin = 8;
constexpr int kIcon = 32;
constexpr int kCheck = 18;

// Where a row's text goes across: right of its picture, left of its checkbox.
struct TextSpan {
    int left;
    int right;
    int width() const { return right - left; }
};

TextSpan SpanOf(const QRect& r, const QModelIndex& index)
{
    TextSpan span {r.left() + kMargin, r.right() - kMargin};
    if (!index.data(Qt::DecorationRole).value<QIcon>().isNull())
        span.left += kIcon + kMargin;
    if (index.data(Qt::CheckStateRole).isValid())
        span.right = TableCell::CheckboxRect(r).left() - kMargin;
    return span;
}

// The row's lines of text: a reason's own line breaks (line separators)
// start lines of their own, as in its alert.
QStringList LinesOf(const QModelIndex& index)
{
    return index.data(Qt::DisplayRole)
        .toString()
        .replace(QChar::LineSeparator, QLatin1Char('\n'))
        .split(QLatin1Char('\n'));
}

// `line` broken at its spaces into lines no wider than `width`, so that a
// long one (what to do after why the local server cannot listen) is read
// whole in the row. A word wider than the row keeps a line of its own.
QStringList Wrapped(const QString& line, const QFontMetrics& metrics, int width)
{
    QStringList lines;
    QString current;
    bool first = true;
    for (const QString& word : line.split(QLatin1Char(' '))) {
        const QString longer = first ? word : current + QLatin1Char(' ') + word;
        if (first || metrics.horizontalAdvance(longer) <= width) {
            current = longer;
            first = false;
            continue;
        }
        lines << current;
        current = word;
    }
    lines << current;
    return lines;
}

// The row's lines as drawn in the width its text has in `rect`; unwrapped
// while the row has no width yet.
QStringList DrawnLines(const QStyleOptionViewItem& option, const QRect& rect, const QModelIndex& index)
{
    const int width = SpanOf(rect, index).width();
    if (rect.width() <= 0 || width <= 0)
        return LinesOf(index);
    QStringList lines;
    for (const QString& line : LinesOf(index))
        lines << Wrapped(line, option.fontMetrics, width);
    return lines;
}

// True when a line of the row is cut short or left out where it is drawn.
bool Cut(const QStyleOptionViewItem& option, const QModelIndex& index)
{
    const QStringList lines = DrawnLines(option, option.rect, index);
    const int width = SpanOf(option.rect, index).width();
    if (option.fontMetrics.lineSpacing() * lines.size() > option.rect.height())
        return true;
    return std::any_of(lines.begin(), lines.end(), [&](const QString& line) {
        return option.fontMetrics.elidedText(line, Qt::ElideRight, width) != line;
    });
}

// The row's lines, each on a line of its own (a reason's lines too, as its
// alert has them) and wrapped where it is long, but not after a hyphen, so
// that a command such as "kestrin-keystore" is read whole.
QString TipText(const QModelIndex& index)
{
    QStringList lines;
    const QString text = index.data(Qt::DisplayRole).toString();
    for (const QString& line : text.split(QRegularExpression(QStringLiteral("[\n\u2028]"))))
        lines << line.toHtmlEscaped().replace(QLatin1Char('-'), QStringLiteral("-\u2060"));
    return QStringLiteral("<p>") + lines.join(QStringLiteral("<br>")) + QStringLiteral("</p>");
}

}  // namespace

TableCell::TableCell(TableView* table) : QStyledItemDelegate(table), m_table(table) {}

QRect TableCell::CheckboxRect(const QRect& row)
{
    return QRect(row.right() - kMargin - kCheck, row.top() + (row.height() - kCheck) / 2, kCheck, kCheck);
}

void TableCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QRect r = option.rect;
    painter->save();
    if (option.state & QStyle::State_Selected) {
        painter->fillRect(QRect(r.x(), r.y() + 1, r.width() + 1, r.height() - 1), QColor::fromRgbF(0.8, 0.8, 1.0));
    } else {
        QLinearGradient gradient(r.topLeft(), r.bottomLeft());
        gradient.setColorAt(0, QColor::fromRgbF(0.95, 0.95, 1.0));
        gradient.setColorAt(1, Qt::white);
        painter->fillRect(r, gradient);
    }
    const QIcon icon = index.data(Qt::DecorationRole).value<QIcon>();
    if (!icon.isNull())
        icon.paint(painter, QRect(r.left() + kMargin, r.top() + (r.height() - kIcon) / 2, kIcon, kIcon));
    const QVariant check = index.data(Qt::CheckStateRole);
    if (check.isValid()) {
        QStyleOptionButton box;
        box.rect = CheckboxRect(r);
        box.state = QStyle::State_Enabled
                    | (check.value<Qt::CheckState>() == Qt::Checked ? QStyle::State_On : QStyle::State_Off);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawControl(QStyle::CE_CheckBox, &box, painter, widget);
    }
    // Each line of the item's text (title, kind, a status) on a line of its
    // own, wrapped where it is wider than the row (a word wider still
    // elided), the block centred in the row; the tooltip shows what is cut.
    const QStringList lines = DrawnLines(option, r, index);
    const TextSpan span = SpanOf(r, index);
    const int textLeft = span.left;
    const int width = span.width();
    const int lineHeight = option.fontMetrics.lineSpacing();
    int top = r.top() + std::max(0, (r.height() - lineHeight * static_cast<int>(lines.size())) / 2);
    painter->setPen(option.palette.color(QPalette::Text));
    painter->setFont(option.font);
    for (const QString& line : lines) {
        if (top + lineHeight > r.bottom() + 1)
            break;
        painter->drawText(QRect(textLeft, top, width, lineHeight),
                          Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          option.fontMetrics.elidedText(line, Qt::ElideRight, width));
        top += lineHeight;
    }
    painter->restore();
}

QSize TableCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    int height = index.data(Qt::SizeHintRole).toSize().height();
    if (height <= 0)
        height = kRowHeight;
    // The taller row holds three lines; a reason of several lines, or a
    // line wrapped at the row's width, makes it taller still, by a line for
    // each further one.
    const qsizetype lines = DrawnLines(option, option.rect, index).size();
    if (lines >= kTallerRowLines)
        height = std::max(height, kLocalServerRowHeight
                                      + option.fontMetrics.lineSpacing() * static_cast<int>(lines - kTallerRowLines));
    return QSize(QStyledItemDelegate::sizeHint(option, index).width(), height);
}

bool TableCell::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                          const QModelIndex& index)
{
    if (event->type() == QEvent::ToolTip && index.data(Qt::CheckStateRole).isValid()
        && CheckboxRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), index.data(Qt::AccessibleDescriptionRole).toString(), view,
                           CheckboxRect(option.rect));
        return true;
    }
    if (event->type() == QEvent::ToolTip && index.isValid() && Cut(option, index)) {
        QToolTip::showText(event->globalPos(), TipText(index), view, option.rect);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

bool TableCell::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                            const QModelIndex& index)
{
    if (event->type() != QEvent::MouseButtonRelease || !index.data(Qt::CheckStateRole).isValid())
        return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton || !CheckboxRect(option.rect).contains(mouse->position().toPoint()))
        return false;
    m_table->onCheckbox(index.row());
    return true;
}

}  // namespace kestrin::app
