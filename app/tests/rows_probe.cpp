// Loaded into the real KestrinClient by its test through LD_PRELOAD: while
// the application runs, it writes the rows of the profile window's table, one
// a line, into the file that KESTRIN_ROWS_FILE names, and the widget with the
// keyboard focus as "window/widget" (object names) into the file that
// KESTRIN_FOCUS_FILE names, whenever they change. The program itself stays
// as it ships.
#include <QApplication>
#include <QFile>
#include <QSaveFile>
#include <QTableView>
#include <QTimer>
#include <memory>

namespace {

QStringList ProfileRows()
{
    QStringList rows;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* window = top->objectName() == QStringLiteral("mainWindow")
                           ? top
                           : top->findChild<QWidget*>(QStringLiteral("mainWindow"));
        if (window == nullptr || !window->isVisible())
            continue;
        auto* table = window->findChild<QTableView*>(QStringLiteral("tableView"));
        if (table == nullptr || table->model() == nullptr)
            continue;
        for (int row = 0; row < table->model()->rowCount(); ++row)
            rows << table->model()->index(row, 0).data().toString().replace(QLatin1Char('\n'), QLatin1String(" | "));
    }
    return rows;
}

// Writes `lines` to `path` when they differ from the last written.
void Write(const QString& path, const QStringList& lines, QStringList& last)
{
    if (path.isEmpty() || (lines == last && QFile::exists(path)))
        return;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (const QString& line : lines)
        file.write(line.toUtf8() + '\n');
    if (file.commit())
        last = lines;
}

QStringList Focus()
{
    QWidget* widget = QApplication::focusWidget();
    if (widget == nullptr)
        return {};
    return {widget->window()->objectName() + QLatin1Char('/') + widget->objectName()};
}

void Watch()
{
    const QString rows = qEnvironmentVariable("KESTRIN_ROWS_FILE");
    const QString focus = qEnvironmentVariable("KESTRIN_FOCUS_FILE");
    if (rows.isEmpty() && focus.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    auto lastRows = std::make_shared<QStringList>();
    auto lastFocus = std::make_shared<QStringList>();
    QObject::connect(timer, &QTimer::timeout, timer, [rows, focus, lastRows, lastFocus] {
        Write(rows, rows.isEmpty() ? QStringList() : ProfileRows(), *lastRows);
        Write(focus, focus.isEmpty() ? QStringList() : Focus(), *lastFocus);
    });
    timer->start(100);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
