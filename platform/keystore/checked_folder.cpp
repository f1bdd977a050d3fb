/*
 * Opens a folder through the store's own folder check and notes the device and inode of the
 * descriptor it got, so that Named can later compare them with what the path leads to. An instance
 * comes only from Open, and only after both the check and the fstat succeeded.
 */
#include "checked_folder.h"

#include <sys/stat.h>

#include "db.h"
#include "keystore_impl.h"

namespace kestrin::keystore {

CheckedFolder::CheckedFolder() : folder_(std::make_unique<detail::StoreFolder>()) {}

CheckedFolder::~CheckedFolder() = default;

HRESULT CheckedFolder::Open(const std::string& path, bool make, std::unique_ptr<CheckedFolder>* out,
                            std::string* message)
{
    if (out == nullptr)
        return E_POINTER;
    out->reset();
    // A relative path would change its meaning with the working directory, and Named looks the
    // path up again later.
    if (path.empty() || path[0] != '/')
        return E_INVALIDARG;
    return NoThrow([&] {
        std::unique_ptr<CheckedFolder> opened(new CheckedFolder());
        opened->path_ = path;
        std::string cause;
        HRESULT hr = opened->folder_->Open(path, make, &cause);
        struct stat held {};
        if (SUCCEEDED(hr) && fstat(opened->folder_->fd(), &held) != 0) {
            cause = detail::ErrnoText("cannot examine its folder \"" + path + "\"");
            hr = E_ACCESSDENIED;
        }
        if (FAILED(hr)) {
            if (message != nullptr)
                *message = cause;
            return hr;
        }
        opened->device_ = held.st_dev;
        opened->inode_ = held.st_ino;
        *out = std::move(opened);
        return S_OK;
    });
}

int CheckedFolder::fd() const
{
    return folder_->fd();
}

bool CheckedFolder::Named() const
{
    struct stat named {};
    return lstat(path_.c_str(), &named) == 0 && named.st_dev == device_ && named.st_ino == inode_;
}

}  // namespace kestrin::keystore
