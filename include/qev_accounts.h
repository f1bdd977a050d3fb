// The walk of the user and group databases, one at a time in the whole
// process: "SEC_ACCOUNTS_1" of the crypto library. setgrent/getgrent_r and
// setpwent/getpwent_r read through one enumeration per process, so two walks
// at once would each miss the entries the other read. Every deliverable
// carries its own copy of the code that walks (and of any lock it could keep
// itself); the crypto library is the one library of the process they all
// reach, so the lock lives there.
#pragma once

#include <mutex>

#include "qevcrypto.h"

constexpr const char* SEC_ACCOUNTS_API = "SEC_ACCOUNTS_1";

extern "C" {

struct SEC_ACCOUNTS_TABLE : API_COMMON {
    // 1 and 2: take and give back the lock over the databases' enumerations;
    // held from the first setgrent or setpwent of a walk to its last
    // endgrent or endpwent.
    void (*lock)();
    void (*unlock)();
};

}  // extern "C"

// The crypto library's table: the library defines it for itself, the runtime
// binds it through the function list (NULL while the runtime has none). A
// program with neither (the key store's tool) holds a single copy of the
// walking code and leaves it undefined.
[[gnu::weak, gnu::visibility("hidden")]] const SEC_ACCOUNTS_TABLE* ZELK_ProcessAccountsTable();

// Holds the process's lock for as long as it lives; this copy's own lock
// where the process has no crypto library to hold one.
class ZELK_AccountsWalkLock {
public:
    ZELK_AccountsWalkLock() : m_table(ZELK_ProcessAccountsTable != nullptr ? ZELK_ProcessAccountsTable() : nullptr)
    {
        if (m_table != nullptr)
            m_table->lock();
        else
            Own().lock();
    }
    ~ZELK_AccountsWalkLock()
    {
        if (m_table != nullptr)
            m_table->unlock();
        else
            Own().unlock();
    }
    ZELK_AccountsWalkLock(const ZELK_AccountsWalkLock&) = delete;
    ZELK_AccountsWalkLock& operator=(const ZELK_AccountsWalkLock&) = delete;

private:
    static std::mutex& Own()
    {
        static std::mutex s_own;
        return s_own;
    }

    const SEC_ACCOUNTS_TABLE* m_table;
};
