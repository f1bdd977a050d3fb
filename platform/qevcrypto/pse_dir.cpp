/*
 * Works out the PSE folder's path; PseDirPath stops there, while PseDir also has the folder opened
 * and checked before it hands the path out.
 */
#include "pse_dir.h"

#include <memory>
#include <utility>

#include "checked_folder.h"
#include "zelk_data_folder.h"

namespace kestrin::qevcrypto {
namespace {

HRESULT Folder(std::string* out)
{
    if (out == nullptr)
        return E_POINTER;
    try {
        *out = ZELK_DataFolder();
        return out->empty() ? E_FAIL : S_OK;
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
    // Running out of memory keeps its own code; every other failure to open reads as access
    // denied, and out stays unwritten.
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
