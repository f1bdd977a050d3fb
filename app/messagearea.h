// The credential window's message: as tall as its text up to half the
// screen, scrolled beyond that, so that a caller's long description never
// pushes the window's buttons off the screen.
#pragma once

#include <QScrollArea>

namespace kestrin::app {

class MessageArea : public QScrollArea {
public:
    explicit MessageArea(QWidget* content, QWidget* parent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The height the message takes at the width it has, at most half the
    // height of the screen the area is on.
    int Wanted() const;
};

// Moves `window` up or left as far as it reaches past the available area of
// its screen: a window that grew with its content stays reachable.
void KeepOnScreen(QWidget* window);

}  // namespace kestrin::app
