// Loaded into the real KestrinClient by its test through LD_PRELOAD: it opens
// the preferences through the menu's entry, types the host that
// KESTRIN_PROBE_POLICY_HOST names into the Server field, presses Refresh, and
// writes "refreshing" into the file that KESTRIN_PROBE_FILE names once
// Refresh is off, that is while the download runs; once Refresh is on again,
// it adds the line "status: " and the status line the tab shows. Where
// KESTRIN_PROBE_CLICKS names buttons of the preferences instead
// ("buttonTraceEnable,buttonTraceDelete"), it clicks each in turn and then
// writes "clicked" into that file, and a line "<name>: <text>" for each
// message box the clicks left on the screen. The program itself stays as it ships.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QTimer>
#include <QWidget>
#include <memory>

namespace {

template <class T>
T* Find(const char* name)
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (T* found = top->findChild<T*>(QString::fromLatin1(name)))
            return found;
    return nullptr;
}

// Opens the preferences; true once they are shown.
bool Preferences()
{
    auto* shown = Find<QPushButton>("buttonTraceDelete");
    if (shown != nullptr && shown->window()->isVisible())
        return true;
    if (auto* preferences = Find<QAction>("settingMenuItem"))
        preferences->trigger();
    return false;
}

void Click()
{
    const QStringList buttons = qEnvironmentVariable("KESTRIN_PROBE_CLICKS").split(u',', Qt::SkipEmptyParts);
    const QString path = qEnvironmentVariable("KESTRIN_PROBE_FILE");
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, buttons, path] {
        if (!Preferences())
            return;
        timer->stop();
        for (const QString& name : buttons)
            if (auto* button = Find<QAbstractButton>(name.toLatin1().constData()))
                button->click();
        QByteArray said = "clicked\n";
        for (QWidget* top : QApplication::topLevelWidgets())
            for (QMessageBox* box : top->findChildren<QMessageBox*>())
                if (box->isVisible())
                    said += box->objectName().toUtf8() + ": " + box->text().toUtf8() + '\n';
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly) && file.write(said) > 0)
            file.commit();
    });
    timer->start(50);
}

void Watch()
{
    if (qEnvironmentVariableIsSet("KESTRIN_PROBE_CLICKS")) {
        Click();
        return;
    }
    const QString host = qEnvironmentVariable("KESTRIN_PROBE_POLICY_HOST");
    const QString path = qEnvironmentVariable("KESTRIN_PROBE_FILE");
    if (host.isEmpty() || path.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    auto refreshing = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, host, path, refreshing] {
        auto* refresh = Find<QPushButton>("buttonPolicyRefresh");
        auto* field = Find<QLineEdit>("textfieldPolicyHost");
        if (refresh == nullptr || field == nullptr || !refresh->window()->isVisible()) {
            if (auto* preferences = Find<QAction>("settingMenuItem"))
                preferences->trigger();
            return;
        }
        if (*refreshing) {
            auto* status = Find<QLabel>("textfieldStatus");
            if (!refresh->isEnabled() || status == nullptr)
                return;
            QSaveFile file(path);
            if (file.open(QIODevice::WriteOnly)
                && file.write("refreshing\nstatus: " + status->text().toUtf8() + '\n') > 0 && file.commit())
                timer->stop();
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
            *refreshing = true;
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
