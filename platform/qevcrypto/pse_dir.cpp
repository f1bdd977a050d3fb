#include "pse_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "checked_folder.h"

namespace kestrin::qevcrypto {
namespace {

// Relative values of the variables are to be ignored.
HRESULT DataHome(std::string* out)
{
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') {
        *out = dataHome;
        return S_OK;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        *out = std::string(home) + "/.local/share";
        return S_OK;
    }
    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr || found->pw_dir == nullptr
        || found->pw_dir[0] != '/') {
        return E_FAIL;
    }
    *out = std::string(found->pw_dir) + "/.local/share";
    return S_OK;
}

HRESULT Folder(std::string* out)
{
    if (out == nullptr)
        return E_POINTER;
    try {
        std::string root;
        HRESULT hr = DataHome(&root);
        if (FAILED(hr))
            return hr;
        *out = root + "/kestrin";
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace

HRESULT PseDir(std::string* out)
{
    std::string dir;
    HRESULT hr = Folder(&dir);
    if (FAILED(hr))
        return hr;
    std::unique_ptr<keystore::CheckedFolder> folder;
    hr = keystore::CheckedFolder::Open(dir, true, &folder);
    if (FAILED(hr))
        return hr == E_OUTOFMEMORY ? hr : E_ACCESSDENIED;
    *out = std::move(dir);
    return S_OK;
}

HRESULT PseDirPath(std::string* out)
{
    return Folder(out);
}

}  // namespace kestrin::qevcrypto
