#include "messagearea.h"

#include <QResizeEvent>
#include <QScreen>
#include <algorithm>

namespace kestrin::app {

MessageArea::MessageArea(QWidget* content, QWidget* parent) : QScrollArea(parent)
{
    setObjectName(QStringLiteral("messageArea"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setWidget(content);
    // The window's white shows through.
    viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
}

int MessageArea::Wanted() const
{
    const QWidget* content = widget();
    // Before the area is laid out its width is no measure: the text's own
    // preferred width is the one the window takes it at.
    const int width = isVisible() ? viewport()->width() : content->sizeHint().width();
    const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    const QScreen* on = screen();
    const int cap = on != nullptr ? on->availableGeometry().height() / 2 : height;
    return std::min(height, cap) + 2 * frameWidth();
}

QSize MessageArea::sizeHint() const
{
    return {widget()->sizeHint().width() + 2 * frameWidth(), Wanted()};
}

QSize MessageArea::minimumSizeHint() const
{
    return {QScrollArea::minimumSizeHint().width(), Wanted()};
}

void MessageArea::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    // A wrapped text is taller when narrower: the height wanted follows.
    if (event->size().width() != event->oldSize().width())
        updateGeometry();
}

void KeepOnScreen(QWidget* window)
{
    const QScreen* on = window->screen();
    if (on == nullptr || !window->isVisible())
        return;
    const QRect area = on->availableGeometry();
    const QRect frame = window->frameGeometry();
    const int x = std::max(area.left(), std::min(frame.left(), area.right() + 1 - frame.width()));
    const int y = std::max(area.top(), std::min(frame.top(), area.bottom() + 1 - frame.height()));
    if (x != frame.left() || y != frame.top())
        window->move(x, y);
}

}  // namespace kestrin::app
