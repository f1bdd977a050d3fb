#include "takeover.h"

#include <pthread.h>
#include <signal.h>

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <cstdio>

#include "glue.h"
#include "host.h"
#include "refusal.h"
#include "zelk_refusal.h"

namespace kestrin::app {
namespace {

enum Outcome { kEnded, kPatienceOut, kClosed };

}  // namespace

HRESULT AwaitTakeOver(int process, const char* line, int patienceMs)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (ZELKGLUE_IsHeadless() || qobject_cast<QApplication*>(application) == nullptr
        || QThread::currentThread() != application->thread())
        return E_NOTIMPL;
    if (process < 0 || line == nullptr)
        return E_INVALIDARG;

    QEventLoop loop;
    QSocketNotifier ended(process, QSocketNotifier::Read);
    QObject::connect(&ended, &QSocketNotifier::activated, &loop, [&loop] { loop.exit(kEnded); });
    QTimer patience;
    patience.setSingleShot(true);
    QObject::connect(&patience, &QTimer::timeout, &loop, [&loop] { loop.exit(kPatienceOut); });

    QMessageBox box(QMessageBox::Information, QStringLiteral("KestrinClient"), BoxSentence(QString::fromUtf8(line)),
                    QMessageBox::Cancel);
    box.setInformativeText(QStringLiteral("Cancel ends this start and leaves that service running."));
    box.setObjectName(QStringLiteral("takeOverBox"));
    // Paths and names in the line are never markup.
    box.setTextFormat(Qt::PlainText);
    // Nothing else of the program is up yet; the rest of the desktop goes on.
    box.setWindowModality(Qt::NonModal);
    QObject::connect(&box, &QDialog::finished, &loop, [&loop] { loop.exit(kClosed); });
    QTimer moment;
    moment.setSingleShot(true);
    // A stop in order ends within the moment; a box for it would only flash,
    // and its line on standard error would only alarm.
    QObject::connect(&moment, &QTimer::timeout, &box, [&box, line] {
        std::fprintf(stderr, "%s\n", line);
        box.show();
    });

    patience.start(patienceMs);
    moment.start(ZELK_STOP_MOMENT_MS);
    // A stop signal ends the program while it waits, as while its refusal
    // box shows: it serves nothing yet.
    sigset_t stopSignals;
    StopSignals(&stopSignals);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    const int outcome = loop.exec();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    QObject::disconnect(&box, nullptr, &loop, nullptr);
    box.hide();
    if (outcome == kEnded)
        return S_OK;
    return outcome == kClosed ? E_ABORT : S_FALSE;
}

}  // namespace kestrin::app
