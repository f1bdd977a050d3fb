#include "tracefiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qev_trace_config.h"
#include "userfiles.h"
#include "zelk_private_files.h"
#include "zelk_trace.h"

namespace kestrin::app {
namespace {

std::string Parent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Adds the line that says why `path` is left alone to `refused`.
void LeftAlone(const char* what, const std::string& path, const std::string& why, std::string* refused)
{
    const std::string line = SayLeftAlone(what, path, why);
    if (!line.empty() && refused->find(line) == std::string::npos)
        *refused += (refused->empty() ? "" : "\n") + line;
}

// A link the user made in place of the trace configuration (to a file kept
// with their dotfiles, say) is read through by the library, but neither
// replaced by a file nor removed by the Trace tab: said, and added to
// `refused`. One that leads where another user can change the file is not
// read by the library either, and that is what is said.
bool IsKeptLink(int folder, const std::string& name, const std::string& file, std::string* refused)
{
    struct stat entry {};
    if (fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(entry.st_mode))
        return false;
    ZELK_PathFault fault = ZELK_PathFault::None;
    const std::string untrusted = ZELK_UntrustedFolderOnPath(file, geteuid(), &fault);
    if (!untrusted.empty()) {
        LeftAlone("the trace configuration", file, ZELK_UntrustedCause(file, untrusted, geteuid(), fault, true),
                  refused);
        return true;
    }
    const std::string line = SayLinkKept("the trace configuration", file,
                                         "turn tracing on or off in the file it leads to, or remove the link");
    if (refused->find(line) == std::string::npos)
        *refused += (refused->empty() ? "" : "\n") + line;
    return true;
}

bool EndsWith(const char* name, const char* suffix)
{
    const size_t n = std::strlen(name);
    const size_t s = std::strlen(suffix);
    return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

}  // namespace

std::string TraceConfigText(const std::string& folder, const char* home)
{
    std::string directory = folder;
    const size_t length = home ? std::strlen(home) : 0;
    if (length > 0 && directory.compare(0, length, home) == 0
        && (directory.size() == length || directory[length] == '/'))
        directory = QEV_TRACE_HOME_TOKEN + directory.substr(length);
    return "[trace]\nLevel = 5\nRotateFileSize = 10000000\nRotateFileNumber = 5\nDirectory = " + directory + "\n";
}

bool WriteTraceConfig(std::string* refused)
{
    const std::string file = QevTraceConfigFile();
    const std::string parent = Parent(file);
    if (file.empty())
        return false;
    std::string why;
    std::string untrusted;
    ZELK_PathFault fault = ZELK_PathFault::None;
    // The folder made and judged is the one held and written in.
    const int folder = ZELK_HoldJudgedFolder(parent, parent, true, &untrusted, &fault);
    if (!untrusted.empty())
        why = ZELK_UntrustedCause(parent, untrusted, geteuid(), fault);
    if (folder < 0) {
        LeftAlone("the trace configuration", file, why, refused);
        return false;
    }
    const std::string name = file.substr(parent.size() + 1);
    if (IsKeptLink(folder, name, file, refused)) {
        close(folder);
        return false;
    }
    const std::string temporary = name + ".new";
    const std::string text = TraceConfigText(QevTraceFolder(), std::getenv("HOME"));
    const int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        ok = fchmod(fd, 0600) == 0 && ZELK_NarrowOpen(fd, ZELK_PRIVATE_FILE_MODE)
             && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ok = close(fd) == 0 && ok;
    }
    if (!ok || renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        unlinkat(folder, temporary.c_str(), 0);
        SECTRACE_FormatLn(nullptr, 1, "KestrinClient: the trace configuration could not be written");
        ok = false;
    }
    close(folder);
    return ok;
}

void RemoveTraceConfig(std::string* refused)
{
    const std::string file = QevTraceConfigFile();
    if (file.empty())
        return;
    const std::string parent = Parent(file);
    std::string why;
    const int folder = ZELK_OpenJudged(parent, O_RDONLY | O_DIRECTORY, &why);
    if (folder < 0) {
        LeftAlone("the trace configuration", file, why, refused);
        return;
    }
    const std::string name = file.substr(parent.size() + 1);
    if (!IsKeptLink(folder, name, file, refused))
        unlinkat(folder, name.c_str(), 0);
    close(folder);
}

bool MakeTraceFolder(std::string* refused)
{
    const std::string folder = QevTraceFolder();
    std::string why;
    if (!ZELK_MakeJudgedFolders(folder, QevTraceUserFolder("XDG_STATE_HOME", ".local/state"), &why)) {
        LeftAlone("the trace folder", folder, why, refused);
        return false;
    }
    // Another user's file, pipe or link at the trace file's name (left from
    // when the folder was open to others) takes none of the library's lines:
    // said here as well as by the library, whose line has no window.
    const std::string file = folder + "/" + QEV_TRACE_FILE_NAME;
    struct stat found {};
    if (lstat(file.c_str(), &found) == 0) {
        why = ZELK_NotOwnFileWhy(found, geteuid());
        if (!why.empty())
            LeftAlone("the trace file", file, why + "; its lines are dropped: remove it", refused);
    }
    return true;
}

int DeleteTraceFiles(std::string* refused)
{
    const std::string folder = QevTraceFolder();
    if (folder.empty())
        return 0;
    std::string why;
    const int fd = ZELK_OpenJudged(folder, O_RDONLY | O_DIRECTORY, &why);
    if (fd < 0) {
        LeftAlone("the trace folder", folder, why, refused);
        return 0;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return 0;
    }
    int removed = 0;
    while (dirent* entry = readdir(dir)) {
        if (!EndsWith(entry->d_name, QEV_TRACE_FILE_SUFFIX))
            continue;
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if ((S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) && unlinkat(fd, entry->d_name, 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}

}  // namespace kestrin::app
