/*
 * Gives the tests scratch folders, whole-file access and a way to run Python programs. RunPython
 * builds on the rest: it writes its script into a TempDir that disappears when the call returns.
 */
#include "test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test_process.h"

namespace kestrin::policy::test {

TempDir::TempDir()
{
    m_path = kestrin::testsupport::NewRunFolder("kestrin-policy-");
    // Throwing here means that no TempDir exists with an empty path, which the destructor would
    // hand to remove_all.
    if (m_path.empty())
        throw std::runtime_error("no folder can be made in the run folder");
}

TempDir::~TempDir()
{
    // The error_code overload reports failures without throwing, as a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFile(const std::string& path)
{
    // A missing file reads as an empty string, just like an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

unsigned ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::string RunPython(const std::string& program, int* status)
{
    TempDir dir;
    std::string script = dir / "peer.py";
    WriteFile(script, "import plistlib, sys, json, base64, os\n" + program);
    std::string command = std::string(KESTRIN_PYTHON3) + " " + script;
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    if (!pipe) {
        if (status)
            *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    // Read to the end before pclose, which would otherwise close the pipe on a program still
    // writing.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int rc = pclose(pipe);
    if (status)
        *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace kestrin::policy::test
