// A client program that forks while its other threads work through the
// crypto library: it links only the library, signs with the own certificate
// whose DER it is given, and forks again and again from its main thread
// while its threads (four unless given) do one activity all the time:
//
//   fork_probe <certificate.der> <activity> <forks> <bound ms> <first|all> [threads]
//   fork_probe <certificate.der> follow <store folder> <replacement> <bound ms>
//   activities: trace     (trace lines to the trace file)
//               stamp     (threads that each trace one line to the trace
//                          file and end: a thread's first line turns its
//                          time into local time, which the C library does
//                          under a lock of its own; here that call holds a
//                          lock standing in for the library's a while, as a
//                          thread preempted there does)
//               connect   (threads that each connect to the service, sign
//                          once and end)
//               sign      (signatures on the threads' kept connections)
//               own       (the own certificate looked up among those the
//                          service sends, which the library decodes with
//                          OpenSSL, and read again from its DER)
//               settings  (reads of a setting)
//               create    (new security contexts and their PSE)
//               keystore  (store objects joining and leaving the watch of
//                          a store path, which the main thread holds)
//               keychain  (the library's key store slot opened, its
//                          certificates counted and the slot let go)
//
// Each child does the activity once, signs once (with "keychain", opens the
// slot alone) and ends, the children in turn by returning from main, by
// releasing the library and then _exit, and by exit(). A child that has not
// ended within the bound is killed and counted as stuck: it waits on a lock
// that a thread it did not inherit held at the fork, or for a thread it does
// not have. With "first" the program stops at the first stuck or failed
// child. The last line says "forks <n> stuck <n> failed <n>", and the stuck
// children by their ending; the exit status is 0 when no child was stuck or
// failed.
//
// With "follow", a child opens the key store slot after the program did;
// then the program moves the store folder away and the replacement in
// its place, and the child must show the replacement's certificates within
// the bound: "followed" (status 0) or "not followed" (status 1).
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "own_certificate.h"
#include "qev_attributes.h"
#include "qev_crypt.h"
#include "qev_keystore_watch.h"
#include "qev_pse.h"
#include "qev_token.h"
#include "zelk_policy.h"

namespace {

using kestrin::clientprobe::Bytes;

// With "stamp", the C library's local time is held under the stand-in lock.
std::atomic<bool> s_holdLocalTime {false};
pthread_mutex_t s_libraryTimeLock = PTHREAD_MUTEX_INITIALIZER;
constexpr useconds_t kLocalTimeHoldMicroseconds = 500;

SEC_FUNCTION_LIST* s_list = nullptr;
const SEC_ASC_TABLE* s_asc = nullptr;
API_COMMON* s_types = nullptr;
const SEC_CRYPT_TABLE* s_crypt = nullptr;
const SEC_NOTIFY_TABLE* s_notify = nullptr;
const ZELK_POLICY_FUNCTIONS* s_policy = nullptr;
const SEC_KEYSTORE_WATCH_TABLE* s_watches = nullptr;
const SEC_PSE_TABLE* s_slots = nullptr;
constexpr const char* kKeychainSlot = "tokkeychain:cfg=KVWC+KVC";
std::string s_storeFolder;
PSE* s_pse = nullptr;
PersonalCertificateInfo* s_own = nullptr;
Bytes s_wanted;
constexpr int kOwnReadings = 8;

const SEC_TYPE_TABLE* Type(unsigned int index)
{
    return SEC_TypeTable(s_types, index);
}

// An ECDSA signature over SHA-256 of a short text with the own key.
bool Sign()
{
    static const char kData[] = "signed by a client program that forks";
    SECAttribute hash {};
    hash.id = SEC_ATTR_HASH;
    hash.value = reinterpret_cast<void*>(static_cast<uintptr_t>(SEC_HASH_SHA256));
    unsigned char digest[32];
    uint64_t digestLength = sizeof digest;
    if (FAILED(s_crypt->hash_all(&hash, reinterpret_cast<const unsigned char*>(kData), sizeof kData, digest,
                                 &digestLength)))
        return false;
    static const unsigned char kEc[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
    OctetString der {sizeof kEc, const_cast<unsigned char*>(kEc)};
    void* algorithm = nullptr;
    if (FAILED(Type(SEC_TYPE_AlgId)->decode(&der, &algorithm)))
        return false;
    SECAttribute signature {};
    signature.id = SEC_ATTR_SIGNATURE_ALGORITHM;
    signature.value = algorithm;
    signature.type = Type(SEC_TYPE_AlgId);
    SECAttribute keyId {};
    keyId.id = SEC_ATTR_KEY_ID;
    keyId.value = s_own->keyId;
    keyId.type = Type(SEC_TYPE_String);
    keyId.next = &signature;
    SECAttribute uri {};
    uri.id = SEC_ATTR_TOKEN_URI;
    uri.value = s_own->tokenName;
    uri.type = Type(SEC_TYPE_String);
    uri.next = &keyId;
    unsigned char out[1024];
    unsigned long length = sizeof out;
    const HRESULT hr = s_pse->encryptDigest(nullptr, &uri, digest, sizeof digest, out, &length);
    Type(SEC_TYPE_AlgId)->free(algorithm);
    return SUCCEEDED(hr) && length > 0;
}

bool Trace(long n)
{
    return SUCCEEDED(s_notify->write(1, "forkprobe", nullptr, "a line of the client program, %ld", n));
}

bool ReadSetting()
{
    ZELK_IPolicy* policy = nullptr;
    if (s_policy->PolOpen("trace", &policy) != 0 || policy == nullptr)
        return false;
    (void)s_policy->PolGetDWORD(policy, "Level");
    s_policy->PolClose(&policy);
    return true;
}

// A store object's part in the process's watch of its path (the probe's
// stores have no database and ignore what the watch tells).
bool JoinWatch(void** handle)
{
    static const SEC_KEYSTORE_LISTENER kListener {nullptr, [](void*) {}, [](void*) {}};
    const std::string path = s_storeFolder + "/fork-probe.db";
    return SUCCEEDED(s_watches->join(path.c_str(), s_storeFolder.c_str(), "fork-probe.db", &kListener, handle));
}

// What a store object does when it opens and closes, without the database.
bool JoinAndLeaveWatch()
{
    void* handle = nullptr;
    if (!JoinWatch(&handle))
        return false;
    s_watches->leave(handle);
    return true;
}

// The certificates the library's key store slot shows, opened for this
// count alone; -1 where it could not be read.
long KeychainCertificates()
{
    SecSlot* slot = nullptr;
    if (FAILED(s_slots->getSlot(&slot, kKeychainSlot)) || slot == nullptr)
        return -1;
    long count = -1;
    SecToken* token = nullptr;
    if (SUCCEEDED(slot->getToken(&token)) && token != nullptr) {
        unsigned long found = 0;
        if (SUCCEEDED(token->getObjects(nullptr, &found, TOKEN_OBJECT_CERTIFICATE, nullptr, nullptr)))
            count = static_cast<long>(found);
        token->Release();
    }
    slot->Release();
    return count;
}

// A security context of its own and the process's PSE through it.
bool CreateContext()
{
    ASC* context = nullptr;
    if (FAILED(s_asc->create_ASC(&context, nullptr)) || context == nullptr)
        return false;
    PSE* pse = nullptr;
    const bool got = SUCCEEDED(context->getPSE(&pse)) && pse != nullptr;
    if (pse != nullptr)
        pse->Release();
    context->Release();
    return got;
}

// The own certificate found again among the service's, and read from its
// DER a few times more, as a program that looks at its fields does.
bool LookUpOwn()
{
    HRESULT found = S_OK;
    PersonalCertificateInfo* own = kestrin::clientprobe::FindOwn(s_types, s_pse, s_wanted, &found);
    if (own == nullptr)
        return false;
    Type(SEC_TYPE_PersonalCertificateInfo)->free(own);
    OctetString der {s_wanted.size(), s_wanted.data()};
    for (int i = 0; i < kOwnReadings; ++i) {
        void* certificate = nullptr;
        if (FAILED(Type(SEC_TYPE_Certificate)->decode(&der, &certificate)) || certificate == nullptr)
            return false;
        Type(SEC_TYPE_Certificate)->free(certificate);
    }
    return true;
}

// One round of the activity on the calling thread.
bool Activity(const std::string& activity, long n)
{
    if (activity == "trace")
        return Trace(n);
    if (activity == "stamp") {
        bool traced = false;
        std::thread([&] { traced = Trace(n); }).join();
        return traced;
    }
    if (activity == "settings")
        return ReadSetting();
    if (activity == "create")
        return CreateContext();
    if (activity == "keystore")
        return JoinAndLeaveWatch();
    if (activity == "keychain")
        return KeychainCertificates() >= 0;
    if (activity == "own")
        return LookUpOwn();
    if (activity == "connect") {
        // A thread of its own: its first signature connects.
        bool signed_ = false;
        std::thread([&] { signed_ = Sign(); }).join();
        return signed_;
    }
    return Sign();
}

template <class T>
const T* Table(const char* module, const char* name)
{
    API_COMMON* table = nullptr;
    if (FAILED(s_list->get_api(module, name, &table)) || table == nullptr)
        return nullptr;
    return ZELK_ApiCast<T>(table);
}

// How a child ends, in turn.
enum class Ending { Return, Release, Exit };
constexpr const char* kEndingNames[] = {"return", "release", "exit"};

// A child opens the slot after the program did, the program replaces
// the store folder, and the child shows the replacement.
int Follow(const std::string& folder, const std::string& replacement, std::chrono::milliseconds bound)
{
    const long before = KeychainCertificates();
    int ready[2];
    if (before < 0 || pipe(ready) != 0)
        return 4;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        const long opened = KeychainCertificates();
        const char told = opened == before ? 'y' : 'n';
        if (write(ready[1], &told, 1) != 1 || opened != before)
            _exit(3);
        close(ready[1]);
        const auto start = std::chrono::steady_clock::now();
        long now = opened;
        while (now == opened && std::chrono::steady_clock::now() - start < bound) {
            usleep(20000);
            now = KeychainCertificates();
        }
        std::printf(now != opened ? "followed: %ld certificates, %ld before\n"
                                  : "not followed: still %ld certificates, %ld before\n",
                    now, opened);
        std::fflush(stdout);
        _exit(now != opened ? 0 : 1);
    }
    close(ready[1]);
    char told = 0;
    const bool opened = child > 0 && read(ready[0], &told, 1) == 1 && told == 'y';
    close(ready[0]);
    if (opened
        && (rename(folder.c_str(), (folder + ".old").c_str()) != 0
            || rename(replacement.c_str(), folder.c_str()) != 0)) {
        std::printf("the store folder could not be replaced\n");
        kill(child, SIGKILL);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return 5;
    if (!opened)
        std::printf("the child could not open the slot\n");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 6;
}

}  // namespace

// The program's own localtime_r, in place of the C library's for the
// libraries it loads.
extern "C" struct tm* localtime_r(const time_t* when, struct tm* local)
{
    using LocalTime = struct tm* (*)(const time_t*, struct tm*);
    static std::atomic<LocalTime> s_real {nullptr};
    LocalTime real = s_real.load();
    if (real == nullptr) {
        real = reinterpret_cast<LocalTime>(dlsym(RTLD_NEXT, "localtime_r"));
        s_real.store(real);
    }
    if (!s_holdLocalTime.load())
        return real(when, local);
    pthread_mutex_lock(&s_libraryTimeLock);
    struct tm* const result = real(when, local);
    usleep(kLocalTimeHoldMicroseconds);
    pthread_mutex_unlock(&s_libraryTimeLock);
    return result;
}

int main(int argc, char** argv)
{
    if (argc != 6 && argc != 7)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    s_wanted.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const std::string activity = argv[2];
    const bool following = activity == "follow";
    const long forks = following ? 1 : std::strtol(argv[3], nullptr, 10);
    const auto bound = std::chrono::milliseconds(std::strtol(argv[following ? 5 : 4], nullptr, 10));
    const bool stopAtFirst = std::strcmp(argv[5], "first") == 0;
    const long threads = argc == 7 ? std::strtol(argv[6], nullptr, 10) : 4;
    if (threads < 1 || threads > 64 || (following && argc != 6))
        return 2;
    if (FAILED(cryptolib_get_f_list(0, nullptr, &s_list, nullptr, "", 0)) || s_list == nullptr
        || FAILED(s_list->get_api(nullptr, "SEC_COMMONTYPES_1", &s_types)))
        return 3;
    s_asc = Table<SEC_ASC_TABLE>("zelkpse", "SEC_ASC_1");
    s_crypt = Table<SEC_CRYPT_TABLE>(nullptr, SEC_CRYPT_API);
    s_notify = Table<SEC_NOTIFY_TABLE>(nullptr, "SEC_NOTIFY_1");
    s_policy = Table<ZELK_POLICY_FUNCTIONS>("zelkpolicy", "zelk.policy.1");
    s_watches = Table<SEC_KEYSTORE_WATCH_TABLE>(nullptr, SEC_KEYSTORE_WATCH_API);
    s_slots = Table<SEC_PSE_TABLE>(nullptr, "SEC_PSE_1");
    const char* home = std::getenv("HOME");
    s_storeFolder = home != nullptr ? home : "";
    ASC* context = nullptr;
    if (s_asc == nullptr || s_crypt == nullptr || s_notify == nullptr || s_policy == nullptr || s_watches == nullptr
        || s_slots == nullptr || s_storeFolder.empty() || FAILED(s_asc->create_ASC(&context, nullptr))
        || FAILED(context->getPSE(&s_pse)) || s_pse == nullptr)
        return 4;
    HRESULT found = S_OK;
    s_own = kestrin::clientprobe::FindOwn(s_types, s_pse, s_wanted, &found);
    if (s_own == nullptr || !Sign()) {
        std::printf("no signature before the forks\n");
        return 5;
    }

    s_holdLocalTime = activity == "stamp";

    // The slot opened once: the library keeps its store open for the
    // process from then on.
    if ((activity == "keychain" || following) && KeychainCertificates() < 0) {
        std::printf("the key store slot could not be opened\n");
        return 6;
    }
    if (following)
        return Follow(argv[3], argv[4], bound);

    // The watch lives through the run, as while the program has a store
    // open: the threads and the children join the same one.
    void* held = nullptr;
    if (activity == "keystore" && !JoinWatch(&held)) {
        std::printf("the watch of the probe's store path could not be joined\n");
        return 6;
    }

    std::atomic<bool> stop {false};
    std::atomic<long> rounds {0};
    std::atomic<long> failures {0};
    // Left to a child that returns from main: the parent's threads are not
    // its own to join.
    std::vector<std::thread>& workers = *new std::vector<std::thread>;
    for (long i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            for (long n = 0; !stop; ++n) {
                if (!Activity(activity, n))
                    ++failures;
                ++rounds;
                // Lines as a busy program writes them, not a stream that
                // fills the disk while the forks run.
                if (activity == "trace")
                    usleep(50);
                // The stand-in lock free twice as long as it is held.
                if (activity == "stamp")
                    usleep(2 * kLocalTimeHoldMicroseconds);
            }
        });

    long stuck = 0;
    long stuckBy[3] = {0, 0, 0};
    long failed = 0;
    long made = 0;
    for (; made < forks && !(stopAtFirst && stuck + failed > 0); ++made) {
        // Forked in the middle of the activity: the threads made progress
        // since the last fork.
        const long before = rounds;
        const auto waitedFrom = std::chrono::steady_clock::now();
        while (rounds == before && std::chrono::steady_clock::now() - waitedFrom < bound)
            usleep(100);
        if (rounds == before) {
            std::printf("the threads' %s made no progress in %lld ms\n", activity.c_str(),
                        static_cast<long long>(bound.count()));
            ++stuck;
            break;
        }
        std::fflush(nullptr);
        const auto ending = static_cast<Ending>(made % 3);
        const pid_t child = fork();
        if (child == 0) {
            // A child's first line of "stamp" is its main thread's, at once.
            const bool done = (activity == "connect" || activity == "sign"
                               || (activity == "stamp" ? Trace(-1) : Activity(activity, -1)))
                              && (activity == "keychain" || Sign());
            switch (ending) {
            case Ending::Return:
                return done ? 0 : 1;
            case Ending::Release:
                // The objects first, as a program that is done with the
                // library lets it go.
                if (held != nullptr)
                    s_watches->leave(held);
                Type(SEC_TYPE_PersonalCertificateInfo)->free(s_own);
                s_pse->Release();
                context->Release();
                s_list->release(s_list);
                _exit(done ? 0 : 1);
            case Ending::Exit:
                std::exit(done ? 0 : 1);
            }
        }
        if (child < 0) {
            std::printf("fork %ld failed\n", made);
            ++failed;
            continue;
        }
        int status = 0;
        pid_t ended = 0;
        const auto forkedAt = std::chrono::steady_clock::now();
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() - forkedAt < bound)
            usleep(200);
        if (ended == 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            std::printf("fork %ld: the child (ending by %s) did not end within %lld ms\n", made,
                        kEndingNames[static_cast<int>(ending)], static_cast<long long>(bound.count()));
            ++stuck;
            ++stuckBy[static_cast<int>(ending)];
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("fork %ld: the child ended with status %d\n", made, status);
            ++failed;
        }
        std::fflush(stdout);
    }
    stop = true;
    for (std::thread& worker : workers)
        worker.join();
    delete &workers;
    if (held != nullptr)
        s_watches->leave(held);
    std::printf("forks %ld stuck %ld failed %ld (the threads' %s failed %ld times in %ld rounds)\n", made, stuck,
                failed, activity.c_str(), failures.load(), rounds.load());
    std::printf("stuck by ending: return %ld release %ld exit %ld\n", stuckBy[0], stuckBy[1], stuckBy[2]);
    Type(SEC_TYPE_PersonalCertificateInfo)->free(s_own);
    s_pse->Release();
    context->Release();
    return stuck == 0 && failed == 0 ? 0 : 1;
}
