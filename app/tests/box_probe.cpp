// Loaded into the real KestrinClient by its test through LD_PRELOAD: once a
// message box shows, it writes the box's title and text, a line each, into
// the file that KESTRIN_BOX_FILE names, then each line of its informative
// text as the box lays it out (written again when its layout changes), and
// it dismisses the box once the file that KESTRIN_BOX_DISMISS names exists.
// With KESTRIN_BOX_FOLLOW set, the file follows each box that shows after
// the first, so a test that meets a box it did not expect can say which.
// The program itself stays as it ships.
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QSaveFile>
#include <QTextLayout>
#include <QTimer>
#include <memory>

namespace {

// The lines of a label's plain text as it wraps them at its width.
QByteArray LaidOut(const QLabel* label)
{
    QByteArray lines;
    const int width = label->contentsRect().width() - 2 * label->margin();
    for (const QString& paragraph : label->text().split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, label->font());
        QTextOption option;
        option.setWrapMode(label->wordWrap() ? QTextOption::WordWrap : QTextOption::ManualWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            lines += paragraph.mid(line.textStart(), line.textLength()).toUtf8() + '\n';
        }
        layout.endLayout();
    }
    return lines;
}

QMessageBox* ShownBox()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box != nullptr && box->isVisible())
            return box;
    return nullptr;
}

void Watch()
{
    const QString path = qEnvironmentVariable("KESTRIN_BOX_FILE");
    const QString dismiss = qEnvironmentVariable("KESTRIN_BOX_DISMISS");
    if (path.isEmpty() || dismiss.isEmpty())
        return;
    const bool follow = qEnvironmentVariableIsSet("KESTRIN_BOX_FOLLOW");
    auto* timer = new QTimer(QCoreApplication::instance());
    // The first (or followed) box's lines as last written: they follow its layout.
    auto written = std::make_shared<QByteArray>();
    auto watched = std::make_shared<QPointer<QMessageBox>>();
    QObject::connect(timer, &QTimer::timeout, timer, [path, dismiss, follow, written, watched] {
        QMessageBox* box = ShownBox();
        if (box == nullptr)
            return;
        if (written->isEmpty() || follow)
            *watched = box;
        if (box == *watched) {
            const auto* informative = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
            const QByteArray lines = box->windowTitle().toUtf8() + '\n' + box->text().toUtf8() + '\n'
                                     + (informative != nullptr ? LaidOut(informative) : QByteArray());
            if (lines != *written) {
                QSaveFile file(path);
                if (file.open(QIODevice::WriteOnly) && file.write(lines) == lines.size() && file.commit())
                    *written = lines;
                return;
            }
        }
        if (!written->isEmpty() && QFile::exists(dismiss) && !box->buttons().isEmpty())
            box->buttons().first()->click();
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
