// A folder of the user's data beside the key store (the crypto library keeps
// its PSE file in the store's folder), checked as the store checks its own:
// the user's, 0700, under folders that only root and the user can change.
// It is held by a descriptor, and files in it are named through that
// descriptor (openat and the like, a link never followed), so that what was
// checked is what is read or written, whatever is renamed on its path.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "zelk_result.h"

namespace kestrin::keystore {

namespace detail {
class StoreFolder;
}

class CheckedFolder {
public:
    // The folder at `path`. With `make`, the folders missing on the path are
    // made (0700) first; without it nothing is made, and a folder that is
    // not there answers KEYSTORE_E_NOT_FOUND. A folder refused answers
    // KEYSTORE_E_UNSAFE_PATH. On failure `message` (when given) names the
    // folder and the cause.
    static HRESULT Open(const std::string& path, bool make, std::unique_ptr<CheckedFolder>* out,
                        std::string* message = nullptr);

    ~CheckedFolder();
    CheckedFolder(const CheckedFolder&) = delete;
    CheckedFolder& operator=(const CheckedFolder&) = delete;

    int fd() const;
    const std::string& Path() const { return path_; }
    // Whether the path still names the folder held: one lstat.
    bool Named() const;

private:
    CheckedFolder();

    std::string path_;
    std::unique_ptr<detail::StoreFolder> folder_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace kestrin::keystore
