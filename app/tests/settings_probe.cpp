// Loaded into the real KestrinClient by its test through LD_PRELOAD: it opens
// the preferences through the menu's entry and downloads the group list from
// each host that KESTRIN_PROBE_POLICY_HOST names (separated by blanks) in
// turn: it types the host into the Server field (a host the same as the one
// before is not typed again: Refresh is pressed once more, as a user does)
// and presses Refresh. Into the file that KESTRIN_PROBE_FILE names it writes
// "refreshing" once Refresh is off, that is while the download runs, followed
// by ": " and the status line when that line is not empty then, and
// "status: " with the status line once the download has ended. The program
// itself stays as it ships.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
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

struct Run {
    QStringList hosts;
    QString path;
    qsizetype next = 0;
    bool downloading = false;
    QStringList lines;

    bool Write(const QString& line)
    {
        lines << line;
        QSaveFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write((lines.join(QLatin1Char('\n')) + '\n').toUtf8()) > 0
               && file.commit();
    }
};

void Watch()
{
    auto run = std::make_shared<Run>();
    run->hosts = qEnvironmentVariable("KESTRIN_PROBE_POLICY_HOST").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    run->path = qEnvironmentVariable("KESTRIN_PROBE_FILE");
    if (run->hosts.isEmpty() || run->path.isEmpty())
        return;
    auto* timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [timer, run] {
        auto* refresh = Find<QPushButton>("buttonPolicyRefresh");
        auto* field = Find<QLineEdit>("textfieldPolicyHost");
        auto* status = Find<QLabel>("textfieldStatus");
        if (refresh == nullptr || field == nullptr || status == nullptr || !refresh->window()->isVisible()) {
            if (auto* preferences = Find<QAction>("settingMenuItem"))
                preferences->trigger();
            return;
        }
        if (!refresh->isEnabled())
            return;
        if (run->downloading) {
            run->downloading = false;
            run->Write(QStringLiteral("status: ") + status->text());
            if (++run->next == run->hosts.size())
                timer->stop();
            return;
        }
        if (run->next == 0 || run->hosts[run->next] != run->hosts[run->next - 1])
            field->setText(run->hosts[run->next]);
        refresh->click();
        if (refresh->isEnabled())
            return;
        run->downloading = true;
        const QString shown = status->text();
        run->Write(shown.isEmpty() ? QStringLiteral("refreshing") : QStringLiteral("refreshing: ") + shown);
    });
    timer->start(50);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Watch)
