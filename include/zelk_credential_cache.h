// The user's default Kerberos credential cache, judged as every file of the
// user's is before it is read. MIT krb5 does not look at who owns a FILE:
// cache: another user who makes "krb5cc_<uid>" in the shared temporary folder
// before the user has tickets would decide whose principal the user's
// session logs in with. A FILE: or DIR: cache that is not the user's (or
// root's), or that is reached through a folder or link another user can
// change, is refused with a line that names its owner; the cache used is the
// file judged, open, by its descriptor. KCM: and KEYRING: caches, which the
// system keeps per user, are used as they are.
#pragma once

#include <krb5.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zelk_data_folder.h"
#include "zelk_fd.h"
#include "zelk_private_files.h"

class ZELK_DefaultCredentialCache {
public:
    ZELK_DefaultCredentialCache() = default;
    ~ZELK_DefaultCredentialCache()
    {
        if (cache_ != nullptr)
            krb5_cc_close(context_, cache_);
    }
    ZELK_DefaultCredentialCache(const ZELK_DefaultCredentialCache&) = delete;
    ZELK_DefaultCredentialCache& operator=(const ZELK_DefaultCredentialCache&) = delete;

    // Opens the default cache of `context`: 0, or krb5's code for what
    // failed (KRB5_FCC_NOFILE for a file cache not there yet, KRB5_FCC_PERM
    // for one refused, with the line that says so in *refusal).
    krb5_error_code Open(krb5_context context, std::string* refusal)
    {
        context_ = context;
        const char* named = krb5_cc_default_name(context);
        const std::string name = named != nullptr ? named : "";
        const size_t colon = name.find(':');
        // A name without a type, or one that starts with a slash, is a file.
        const std::string type = colon == std::string::npos || name[0] == '/' ? "FILE" : name.substr(0, colon);
        if (type != "FILE" && type != "DIR")
            return krb5_cc_default(context, &cache_);
        std::string path = colon != std::string::npos && name[0] != '/' ? name.substr(colon + 1) : name;
        std::string why;
        if (type == "DIR") {
            // The collection's folder is judged before krb5 makes or reads
            // anything in it; the cache it names as primary then, as a file.
            const std::string folder = path.starts_with(":") ? path.substr(1, path.rfind('/') - 1) : path;
            ZELK_PathFault fault = ZELK_PathFault::None;
            const std::string untrusted = ZELK_UntrustedFolderOnPath(folder, geteuid(), &fault);
            if (!untrusted.empty())
                return Refuse(name, ZELK_UntrustedCause(folder, untrusted, geteuid(), fault), refusal);
            krb5_ccache primary = nullptr;
            const krb5_error_code code = krb5_cc_default(context, &primary);
            if (code != 0)
                return code;
            path = krb5_cc_get_name(context, primary);
            krb5_cc_close(context, primary);
            if (path.starts_with(":"))
                path.erase(0, 1);
        }
        file_.reset(ZELK_OpenJudged(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, &why));
        if (file_.get() < 0) {
            if (!why.empty())
                return Refuse(name, why, refusal);
            return errno == ENOENT ? KRB5_FCC_NOFILE : KRB5_FCC_INTERNAL;
        }
        struct stat info {};
        if (fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return Refuse(name, "it is not a file; remove it", refusal);
        const std::string opened = "FILE:/proc/self/fd/" + std::to_string(file_.get());
        return krb5_cc_resolve(context, opened.c_str(), &cache_);
    }

    krb5_ccache get() const { return cache_; }

private:
    static krb5_error_code Refuse(const std::string& name, const std::string& why, std::string* refusal)
    {
        // A cache of the user's own is named in a folder of this session
        // where only the user writes (one without a runtime folder too),
        // as a name the shell takes as it stands.
        const std::string folder = ZELK_PrivateSessionFolder();
        const std::string example = folder.empty() || folder.find_first_of(" \t\n'\"$`\\") != std::string::npos
                                        ? std::string(" in a folder only this user can write")
                                        : ", as FILE:" + folder + "/krb5cc";
        *refusal = "the Kerberos credential cache " + name + " is not used: " + why
                   + "; set KRB5CCNAME to a cache of this user's own" + example + ", then run kinit";
        return KRB5_FCC_PERM;
    }

    krb5_context context_ = nullptr;
    krb5_ccache cache_ = nullptr;
    kestrin::runtime::Fd file_;
};
