// Users and groups of the system's databases, made for one run (their names
// carry the process id, so that a second run beside has its own) and
// removed with it: by the destructor, or by the run's keeper where the
// program ended first (a kill at its time-out). The tools that edit the databases lock them, and fail
// while another run holds them: they are asked again. Needs root, and
// useradd, groupadd and gpasswd (Available() tells).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"

class Accounts {
public:
    // Accounts a run left behind when it was killed (their prefix names a
    // process that no longer runs) are removed first.
    Accounts() : prefix_("kst" + std::to_string(getpid())) { RemoveLeftOver(); }
    ~Accounts()
    {
        for (auto user = users_.rbegin(); user != users_.rend(); ++user)
            Edit("userdel " + *user);
        for (const std::string& group : groups_)
            Edit("groupdel " + group);
    }
    Accounts(const Accounts&) = delete;
    Accounts& operator=(const Accounts&) = delete;

    // Whether the tools that edit the databases are there.
    static bool Available()
    {
        std::string output;
        return geteuid() == 0 && Run("command -v useradd && command -v groupadd && command -v gpasswd", &output) == 0;
    }

    // A user `suffix` with a group of its own of that name, or with
    // `primary` as its group; its uid and gid.
    bool AddUser(const std::string& suffix, uid_t* uid, gid_t* gid, const std::string& primary = "")
    {
        const std::string name = prefix_ + suffix;
        Edit("userdel " + name + " ; groupdel " + name);
        kestrin::testsupport::RemoveAccountWithRun("user", name);
        if (primary.empty())
            kestrin::testsupport::RemoveAccountWithRun("group", name);
        const std::string group = primary.empty() ? " -U" : " -N -g " + prefix_ + primary;
        if (!Edit("useradd -M -s /usr/sbin/nologin" + group + " " + name))
            return false;
        users_.push_back(name);
        if (primary.empty())
            groups_.push_back(name);
        const passwd* entry = getpwnam(name.c_str());
        if (entry == nullptr)
            return false;
        *uid = entry->pw_uid;
        *gid = entry->pw_gid;
        return true;
    }
    // A group `suffix` with `members` (suffixes of users) as its listed
    // members; with `same`, a further entry of the gid `same`.
    bool AddGroup(const std::string& suffix, const std::vector<std::string>& members, gid_t* gid, gid_t same = 0)
    {
        const std::string name = prefix_ + suffix;
        Edit("groupdel " + name);
        kestrin::testsupport::RemoveAccountWithRun("group", name);
        if (!Edit("groupadd " + (same != 0 ? "-o -g " + std::to_string(same) + " " : std::string()) + name))
            return false;
        groups_.push_back(name);
        for (const std::string& member : members) {
            if (!Edit("gpasswd -a " + prefix_ + member + " " + name))
                return false;
        }
        const group* entry = getgrnam(name.c_str());
        if (entry == nullptr)
            return false;
        *gid = entry->gr_gid;
        return true;
    }

    std::string Name(const std::string& suffix) const { return prefix_ + suffix; }

private:
    // The exit status of `command` run by /bin/sh; its output, standard
    // error included.
    static int Run(const std::string& command, std::string* output)
    {
        output->clear();
        FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
        if (pipe == nullptr)
            return -1;
        std::array<char, 4096> buffer {};
        size_t n = 0;
        while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            output->append(buffer.data(), n);
        return pclose(pipe);
    }

    // Removes the users and groups of the databases named "kst<pid><suffix>"
    // whose process has ended.
    static void RemoveLeftOver()
    {
        if (geteuid() != 0)
            return;
        for (const auto& [file, command] :
             {std::pair {"/etc/passwd", "userdel "}, std::pair {"/etc/group", "groupdel "}}) {
            FILE* entries = std::fopen(file, "re");
            if (entries == nullptr)
                continue;
            std::vector<std::string> names;
            char line[1024];
            while (std::fgets(line, sizeof line, entries) != nullptr) {
                const std::string name(line, std::strcspn(line, ":"));
                const size_t digits = name.find_first_not_of("0123456789", 3);
                if (name.rfind("kst", 0) != 0 || digits == 3 || digits == std::string::npos)
                    continue;
                const long pid = std::strtol(name.c_str() + 3, nullptr, 10);
                if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                    names.push_back(name);
            }
            std::fclose(entries);
            for (const std::string& name : names)
                Edit(command + name);
        }
    }

    // Asked again for as long as another run holds the lock, however long
    // a busy machine makes that; the test's own time limit bounds it.
    static bool Edit(const std::string& command)
    {
        for (;;) {
            std::string output;
            if (Run(command, &output) == 0)
                return true;
            if (output.find("lock") == std::string::npos)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::string prefix_;
    std::vector<std::string> users_;
    std::vector<std::string> groups_;
};

// The accounts a folder shared by an ACL is tried with: the user and a
// teammate, each with a group of its own, a group of both ("team") and a
// group whose only member is the user ("alone").
struct SharingAccounts : Accounts {
    // Makes them; false when one cannot be made.
    bool Make()
    {
        return AddUser("u", &user, &own) && AddUser("m", &mate, &mateOwn) && AddGroup("team", {"u", "m"}, &team)
               && AddGroup("alone", {"u"}, &alone);
    }

    uid_t user = 0;
    uid_t mate = 0;
    gid_t own = 0;
    gid_t mateOwn = 0;
    gid_t team = 0;
    gid_t alone = 0;
};
