// Watches the store's folder with inotify for writes of other processes,
// and the folder above it for the store's folder being removed or replaced.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "keystore.h"

namespace kestrin::keystore {

class Watcher {
public:
    // `onChange` runs on the watcher's thread once per burst of changes to the
    // database file or its journal files in the folder at the absolute path
    // `dir`, and whenever another folder comes to that path (or none is left
    // there): the watch follows the path, not the folder first found there.
    static HRESULT Start(const std::string& dir, const std::string& base, std::function<void()> onChange,
                         std::unique_ptr<Watcher>* out);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

private:
    Watcher(int inotifyFd, int stopFd, std::string dir, std::string base, std::function<void()> onChange);
    void Run();
    bool DrainRelevant();
    // Moves the folder's watch to whatever folder the path names now.
    void Follow();

    int inotifyFd_;
    int stopFd_;
    std::string dir_;
    std::string name_;  // the folder's name in the folder above it
    std::string base_;
    int aboveWatch_ = -1;
    int folderWatch_ = -1;
    std::function<void()> onChange_;
    std::thread thread_;
};

}  // namespace kestrin::keystore
