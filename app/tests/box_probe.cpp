// Loaded into the real KestrinClient by its test through LD_PRELOAD: once a
// message box shows, it writes the box's title and text, a line each, into
// the file that KESTRIN_BOX_FILE names, and it dismisses the box once the
// file that KESTRIN_BOX_DISMISS names exists. The program itself stays as it
// ships.
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>

namespace {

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
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [path, dismiss] {
        QMessageBox* box = ShownBox();
        if (box == nullptr)
            return;
        if (!QFile::exists(path)) {
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)) {
                file.write(box->windowTitle().toUtf8() + '\n' + box->text().toUtf8() + '\n');
                file.commit();
            }
            return;
        }
        if (QFile::exists(dismiss) && !box->buttons().isEmpty())
            box->buttons().first()->click();
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
