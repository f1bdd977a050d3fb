// Loaded into the real KestrinClient by its test through LD_PRELOAD: while
// the application runs, it writes the rows of the profile window's table, one
// a line, into the file that KESTRIN_ROWS_FILE names (and each after its
// height in pixels into the one KESTRIN_ROW_HEIGHTS_FILE names, and each
// row's tooltip as plain text, hovered on the row's text, into the one
// KESTRIN_ROW_TIPS_FILE names), the window's native id
// and frame ("<id> <x> <y> <width> <height>") into the file that
// KESTRIN_FRAME_FILE names, and the widget with the keyboard focus as
// "window/widget" (object names; "popup/menu" while a menu is open, "window/" for an active window without a
// focusable widget) into the file that KESTRIN_FOCUS_FILE names,
// whenever they change. The program itself stays as it ships.
#include <QApplication>
#include <QFile>
#include <QHelpEvent>
#include <QSaveFile>
#include <QTableView>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QToolTip>
#include <memory>

namespace {

// The profile window's content, when it is shown.
QWidget* ProfileWindow(QWidget* top)
{
    auto* window = top->objectName() == QStringLiteral("mainWindow")
                       ? top
                       : top->findChild<QWidget*>(QStringLiteral("mainWindow"));
    return window != nullptr && window->isVisible() ? window : nullptr;
}

// Calls `visit` with the table and each of its rows, in the profile window
// when it is shown.
template <class Visit>
void ForEachProfileRow(Visit visit)
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        QWidget* window = ProfileWindow(top);
        if (window == nullptr)
            continue;
        auto* table = window->findChild<QTableView*>(QStringLiteral("tableView"));
        if (table == nullptr || table->model() == nullptr)
            continue;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            visit(table, row);
    }
}

// Each row's text, its lines joined by " | ", after its height on screen and
// a blank when `heights`.
QStringList ProfileRows(bool heights)
{
    QStringList rows;
    ForEachProfileRow([&](QTableView* table, int row) {
        // A line separator within a line (a reason's line break) starts a
        // line of its own, as drawn.
        const QString text = table->model()
                                 ->index(row, 0)
                                 .data()
                                 .toString()
                                 .replace(QChar::LineSeparator, QLatin1Char('\n'))
                                 .replace(QLatin1Char('\n'), QLatin1String(" | "));
        rows << (heights ? QString::number(table->rowHeight(row)) + QLatin1Char(' ') + text : text);
    });
    return rows;
}

QStringList ProfileRowTexts()
{
    return ProfileRows(false);
}

QStringList ProfileRowHeights()
{
    return ProfileRows(true);
}

// The tooltip that a pointer resting on the text of each row brings up, its
// lines joined by " | "; an empty line for a row without one.
QStringList ProfileRowTips()
{
    QStringList tips;
    ForEachProfileRow([&](QTableView* table, int row) {
        const QRect rect = table->visualRect(table->model()->index(row, 0));
        const QPoint at(rect.left() + rect.width() / 3, rect.center().y());
        QHelpEvent hover(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
        QApplication::sendEvent(table->viewport(), &hover);
        QString tip = QToolTip::isVisible() ? QToolTip::text() : QString();
        // The next row's tooltip comes up anew, not as this one fading.
        for (QWidget* shown : QApplication::topLevelWidgets())
            if (shown->objectName() == QStringLiteral("qtooltip_label"))
                delete shown;
        if (Qt::mightBeRichText(tip))
            tip = QTextDocumentFragment::fromHtml(tip).toPlainText();
        tips << tip.remove(QChar(0x2060)).replace(QLatin1Char('\n'), QLatin1String(" | "));
    });
    return tips;
}

QStringList ProfileFrame()
{
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (ProfileWindow(top) == nullptr)
            continue;
        const QRect frame = top->geometry();
        return {QStringLiteral("%1 %2 %3 %4 %5")
                    .arg(top->winId())
                    .arg(frame.x())
                    .arg(frame.y())
                    .arg(frame.width())
                    .arg(frame.height())};
    }
    return {};
}

QStringList Focus()
{
    // An open menu takes the keys, whichever widget keeps the focus.
    if (QWidget* popup = QApplication::activePopupWidget())
        return {QStringLiteral("popup/") + popup->objectName()};
    QWidget* widget = QApplication::focusWidget();
    if (widget == nullptr) {
        // A window without a focusable widget (About) still tells that Qt
        // took it as active.
        const QWidget* active = QApplication::activeWindow();
        return active != nullptr ? QStringList {active->objectName() + QLatin1Char('/')} : QStringList {};
    }
    return {widget->window()->objectName() + QLatin1Char('/') + widget->objectName()};
}

// Writes what `lines` gives, a line each, to the file `variable` names
// whenever it changes.
void Watch(const char* variable, QStringList (*lines)())
{
    const QString path = qEnvironmentVariable(variable);
    if (path.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    auto last = std::make_shared<QStringList>();
    QObject::connect(timer, &QTimer::timeout, timer, [path, last, lines] {
        const QStringList now = lines();
        if (now == *last && QFile::exists(path))
            return;
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return;
        for (const QString& line : now)
            file.write(line.toUtf8() + '\n');
        if (file.commit())
            *last = now;
    });
    timer->start(100);
}

void WatchWindow()
{
    Watch("KESTRIN_ROWS_FILE", &ProfileRowTexts);
    Watch("KESTRIN_ROW_HEIGHTS_FILE", &ProfileRowHeights);
    Watch("KESTRIN_ROW_TIPS_FILE", &ProfileRowTips);
    Watch("KESTRIN_FRAME_FILE", &ProfileFrame);
    Watch("KESTRIN_FOCUS_FILE", &Focus);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(WatchWindow)
