#include "refusal.h"

#include <syslog.h>

#include <QMessageBox>
#include <QStringList>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "glue.h"
#include "takeover.h"
#include "zelk_class.h"
#include "zelk_object.h"
#include "zelk_refusal.h"
#include "zelk_start_refusal.h"
#include "zelk_syslog.h"
#include "zelk_trace.h"

namespace kestrin::app {
namespace {

std::mutex s_linesLock;
QStringList s_lines;
// Set once by main before any thread starts.
bool s_byClientProgram = false;

// A start that a client program made has no terminal and, often, no
// display: its refusal goes to the system log as well, where the user of the
// program that got no service finds why.
void Keep(const char* line)
{
    if (s_byClientProgram)
        ZELK_SyslogNoWait(LOG_USER | LOG_ERR, line);
    std::lock_guard<std::mutex> lock(s_linesLock);
    s_lines << QString::fromUtf8(line);
}

class CStartRefusal : public IStartRefusal, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(CStartRefusal)
    ZELK_INTMAP_ENTRY_IID(IID_IStartRefusal, IStartRefusal)
    ZELK_END_INTMAP()

    HRESULT Refused(const char* line) override
    {
        if (line == nullptr)
            return E_INVALIDARG;
        Keep(line);
        return S_OK;
    }

    // A client program that found no service starts one, and so does every
    // other that found none at the same time: the one that wins serves them
    // all, and the others end without a box that nobody asked for.
    HRESULT Beaten(const char* line) override
    {
        if (!s_byClientProgram)
            return Refused(line);
        if (line == nullptr)
            return E_INVALIDARG;
        SECTRACE_WriteLn(nullptr, 2, "KestrinClient: a client program made this start; it ends without a box");
        return S_FALSE;
    }

    // Where no display was, a client program's start serves only until the
    // user's desktop starts one.
    HRESULT GivesWay() override { return s_byClientProgram && ZELKGLUE_IsHeadless() ? S_OK : S_FALSE; }
    HRESULT TakesOver() override { return ZELKGLUE_IsHeadless() ? S_FALSE : S_OK; }
    HRESULT AwaitEnd(int process, const char* line, int patienceMs) override
    {
        return AwaitTakeOver(process, line, patienceMs);
    }
};

CZELK_CLASS s_startRefusal("zelkgui", "zelk.startrefusal", &CFactoryImpl<CStartRefusal>::New);

}  // namespace

void TakeStartMark()
{
    const char* mark = std::getenv(kZelkClientStartVariable);
    s_byClientProgram = mark != nullptr && std::strcmp(mark, "1") == 0;
    unsetenv(kZelkClientStartVariable);
}

bool StartedByClientProgram()
{
    return s_byClientProgram;
}

void SayRefused(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string line = ZELK_PrintStartRefusal(format, args);
    va_end(args);
    Keep(line.c_str());
}

QString BoxSentence(QString line)
{
    const QString prefix = QString::fromUtf8(program_invocation_short_name) + QStringLiteral(": ");
    if (line.startsWith(prefix))
        line.remove(0, prefix.size());
    return line.left(1).toUpper() + line.mid(1);
}

void ShowRefusal()
{
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(s_linesLock);
        lines = s_lines;
    }
    if (lines.isEmpty())
        return;
    QStringList sentences;
    for (const QString& line : lines)
        sentences << BoxSentence(line);
    QMessageBox box(QMessageBox::Critical, QStringLiteral("KestrinClient"), sentences.join(QLatin1Char('\n')),
                    QMessageBox::Ok);
    box.setObjectName(QStringLiteral("refusalBox"));
    // Paths and names in the line are never markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace kestrin::app
