// Loaded into the real KestrinClient by its test through LD_PRELOAD: it opens
// the preferences through the menu's entry, types the host that
// KESTRIN_PROBE_POLICY_HOST names into the Server field, presses Refresh, and
// writes "refreshing" into the file that KESTRIN_PROBE_FILE names once
// Refresh is off, that is while the download runs. The program itself stays
// as it ships.
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>

namespace {

template <class T>
T* Find(const char* name)
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (T* found = top->findChild<T*>(QString::fromLatin1(name)))
            return found;
    return nullptr;
}

void Watch()
{
    const QString host = qEnvironmentVariable("KESTRIN_PROBE_POLICY_HOST");
    const QString path = qEnvironmentVariable("KESTRIN_PROBE_FILE");
    if (host.isEmpty() || path.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, host, path] {
        auto* refresh = Find<QPushButton>("buttonPolicyRefresh");
        auto* field = Find<QLineEdit>("textfieldPolicyHost");
        if (refresh == nullptr || field == nullptr || !refresh->window()->isVisible()) {
            if (auto* preferences = Find<QAction>("settingMenuItem"))
                preferences->trigger();
            return;
        }
        if (refresh->isEnabled()) {
            field->setText(host);
            refresh->click();
            if (refresh->isEnabled())
                return;
        }
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write("refreshing\n") > 0 && file.commit())
            timer->stop();
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
