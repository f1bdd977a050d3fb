#include "settingsfile.h"

#include <QMessageBox>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "glue.h"
#include "qev_io.h"
#include "queues.h"
#include "windows.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_escape.h"
#include "zelk_policy_files.h"

namespace kestrin::app {
namespace {

std::mutex s_saidLock;
QStringList s_said;  // the lines said so far of the files still unreadable

struct Unreadable {
    std::string path;
    unsigned fault = ZELK_POLICY_FILE_SYNTAX;
    unsigned line = 0;
    std::string why;  // what on its way another user can change
};

// 0: the system's file, 1: the user's.
std::optional<Unreadable> File(unsigned long which)
{
    std::optional<Unreadable> file;
    IPolicyFiles* files = nullptr;
    if (FAILED(ZELK_CreateObject("zelkpolicy", "zelk.policy.files", IID_IPolicyFiles, reinterpret_cast<void**>(&files)))
        || files == nullptr)
        return file;
    char* path = nullptr;
    unsigned fault = ZELK_POLICY_FILE_SYNTAX;
    unsigned line = 0;
    char* why = nullptr;
    if (files->GetUnreadable(which, &path, &fault, &line, &why) == S_OK && path != nullptr)
        file = Unreadable {path, fault, line, why ? why : ""};
    sec_free(path);
    sec_free(why);
    files->Release();
    return file;
}

// Why, in the words of the person who mends it.
QString Why(const Unreadable& file)
{
    switch (file.fault & ~ZELK_POLICY_FILE_KEPT) {
    case ZELK_POLICY_FILE_DENIED:
        return QStringLiteral("permission denied");
    case ZELK_POLICY_FILE_FOLDER:
        return QStringLiteral("it is a folder");
    case ZELK_POLICY_FILE_EMPTY:
        return QStringLiteral("it is empty");
    case ZELK_POLICY_FILE_TOO_LARGE:
        return QStringLiteral("it is larger than %1 MiB").arg(SEC_IO_MAX_FILE_SIZE >> 20);
    case ZELK_POLICY_FILE_NOT_A_FILE:
        return QStringLiteral("it is not a regular file");
    case ZELK_POLICY_FILE_READ_ERROR:
        return QStringLiteral("a read error");
    default:
        return file.line ? QStringLiteral("line %1").arg(file.line) : QStringLiteral("not a property list");
    }
}

QString Line(const Unreadable& file)
{
    // The path is shown as a terminal would show it, whatever it holds.
    const QString path = QString::fromStdString(ZELK_EscapeControls(file.path));
    // The store serves what it read before the file turned so, if anything.
    const QString used = (file.fault & ZELK_POLICY_FILE_KEPT) != 0
                             ? QStringLiteral("the settings read from it before stay in use until it is mended")
                             : QStringLiteral("its settings are not used until it is mended");
    if ((file.fault & ~ZELK_POLICY_FILE_KEPT) == ZELK_POLICY_FILE_UNTRUSTED)
        return QStringLiteral("the settings file %1 is neither read nor written: %2; %3")
            .arg(path, QString::fromStdString(ZELK_EscapeControls(file.why)), used);
    return QStringLiteral("the settings file %1 cannot be read (%2); %3").arg(path, Why(file), used);
}

}  // namespace

QStringList UnreadableSettings()
{
    QStringList lines;
    for (unsigned long which : {0ul, 1ul})
        if (const std::optional<Unreadable> file = File(which))
            lines << Line(*file);
    return lines;
}

QString UnreadableUserSettings()
{
    const std::optional<Unreadable> file = File(1);
    return file ? Line(*file) : QString();
}

void SayUnreadableSettings(const QStringList& lines)
{
    for (const QString& line : lines)
        std::fprintf(stderr, "KestrinClient: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

void ShowUnreadableSettings(const QStringList& lines)
{
    if (lines.isEmpty())
        return;
    // Each line stands as a sentence of its own in the box.
    QStringList sentences;
    for (const QString& line : lines)
        sentences << line.left(1).toUpper() + line.mid(1);
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("KestrinClient"),
                                sentences.join(QLatin1Char('\n')), QMessageBox::Ok);
    box->setObjectName(QStringLiteral("settingsFileBox"));
    // Paths in the lines are never markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // An alert of the profile window where that shows: above it and with
    // the focus, however late the window manager brings the window up. The
    // service and the other windows go on meanwhile.
    QWidget* profiles = ProfileWindowOnScreen();
    AlertOf(box, profiles);
    if (profiles) {
        box->open();
        return;
    }
    box->setWindowModality(Qt::NonModal);
    box->show();
}

QStringList NewlyUnreadableSettings()
{
    const QStringList lines = UnreadableSettings();
    std::lock_guard<std::mutex> lock(s_saidLock);
    QStringList fresh;
    for (const QString& line : lines)
        if (!s_said.contains(line))
            fresh << line;
    s_said = lines;
    return fresh;
}

void SayNewlyUnreadableSettings()
{
    const QStringList lines = NewlyUnreadableSettings();
    if (lines.isEmpty())
        return;
    SayUnreadableSettings(lines);
    if (!ZELKGLUE_IsHeadless())
        PostToGui([lines] { ShowUnreadableSettings(lines); });
}

}  // namespace kestrin::app
