// A walk down an absolute path as the kernel resolves it: from "/", one name
// at a time, each link met read and its target walked in its place (from "/"
// for an absolute target, from the folder that holds the link otherwise), a
// link met in that target as well. The entries a check of a path judges and
// those a watch of it follows are the ones such a walk meets, so the two can
// never differ on what the path goes through.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

class ZELK_PathWalk {
public:
    // Links resolved before the path is taken as looping, as the kernel's
    // own bound.
    static constexpr int kMaxLinks = 40;

    explicit ZELK_PathWalk(const std::string& path)
    {
        Push(path);
        Settle();
    }

    // Whether a name is left to walk.
    bool More() const { return !rest_.empty(); }
    // Whether the next name is the path's last.
    bool Last() const { return rest_.size() == 1; }
    // The folder reached: "/" first, then each folder met, links resolved.
    const std::string& Folder() const { return folder_; }
    // The next name, to be met in Folder().
    const std::string& Name() const { return rest_.back(); }
    // The entry the next name is in Folder(): the one to look at next.
    std::string Entry() const { return folder_ == "/" ? folder_ + Name() : folder_ + "/" + Name(); }

    // The entry met is a folder: the walk goes into it.
    void Enter()
    {
        folder_ = Entry();
        rest_.pop_back();
        Settle();
    }

    // The entry met is a link: its target is walked in its place. False when
    // it cannot be read, or too many links were met.
    bool Follow()
    {
        if (++links_ > kMaxLinks)
            return false;
        const std::string link = Entry();
        std::string target(PATH_MAX, '\0');
        const ssize_t length = readlink(link.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size())
            return false;
        target.resize(static_cast<size_t>(length));
        rest_.pop_back();
        inLinks_.emplace_back(rest_.size(), link);
        Push(target);
        // An absolute target starts again at the root, the first of every
        // folder reached.
        if (target[0] == '/')
            folder_.resize(1);
        Settle();
        return true;
    }

    // The innermost link whose target is being walked; empty when the
    // names left are the path's own.
    std::string Link() const { return inLinks_.empty() ? std::string() : inLinks_.back().second; }

    // Whether Follow() gave up because more links were met than the bound,
    // rather than on a link it could not read.
    bool TooManyLinks() const { return links_ > kMaxLinks; }

private:
    // Puts the names of `path` before those left, its first name next.
    void Push(const std::string& path)
    {
        for (size_t at = path.size(); at > 0;) {
            const size_t slash = path.rfind('/', at - 1);
            const size_t from = slash == std::string::npos ? 0 : slash + 1;
            if (at > from)
                rest_.push_back(path.substr(from, at - from));
            if (slash == std::string::npos)
                break;
            at = slash;
        }
    }

    // Takes "." and ".." in the folder reached (whose parent is its name's,
    // since it is resolved), and ends the links whose targets are walked.
    void Settle()
    {
        for (;;) {
            while (!inLinks_.empty() && rest_.size() <= inLinks_.back().first)
                inLinks_.pop_back();
            if (rest_.empty() || (rest_.back() != "." && rest_.back() != ".."))
                return;
            if (rest_.back() == ".." && folder_ != "/")
                folder_.resize(std::max<size_t>(1, folder_.rfind('/')));
            rest_.pop_back();
        }
    }

    std::string folder_ = "/";
    std::vector<std::string> rest_;  // the names left, the next last
    // The links whose targets are being walked, each with the number of
    // names left once its target is walked.
    std::vector<std::pair<size_t, std::string>> inLinks_;
    int links_ = 0;
};
