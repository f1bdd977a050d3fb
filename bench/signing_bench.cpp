// Signing at the speed of the key, side by side in one run, with the same
// keys everywhere:
// - a remote signature (client -> "zelkpse" -> socket -> the headless
//   KestrinClient -> key store) of a SHA-256 digest, P-256 and RSA-2048;
// - the references: `p11-kit server` (started here) exporting a SoftHSM2
//   token to p11-kit-client.so, OpenSSL signing in process, and one bare
//   round trip over a Unix socket;
// - 1 and 8 client processes signing at once (P-256 and RSA-2048), in
//   turns of a fixed time, the medians of several turns compared, with the
//   cores the service used meanwhile (its CPU time over the turn's);
// - the service's system calls per remote signature, counted by strace in
//   every thread of the service;
// - the key store signing in process;
// - with --trace-costs[=<another build's staged folder>] alone: what the
//   trace costs 8 clients signing at once (see MeasureTrace);
// - the idle service's wake-ups over 10 s, from the context-switch counts of
//   /proc/<pid>/task/*/status, and whether a pcscd ran meanwhile (the
//   service's reader watch attaches to it); then again with a file made and
//   removed about 50 times a second in the service's home; a run whose
//   service misses either idle goal ends with status 1.
// After the table it prints each ratio beside its goal, and the machine's
// cores and load. The machine may be shared: wall times of the same run are
// compared, never figures of different runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <p11-kit/pkcs11.h>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "headless_home.h"
#include "keystore.h"
#include "qev_attributes.h"
#include "qev_pse.h"
#include "self_signed_pkcs12.h"

extern char** environ;

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using kestrin::keystore::KeyStore;

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kP11KitClient = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";
constexpr const char* kPin = "1234";
// The many-clients measure: turns of 1 and of 8 clients one after the other,
// so that a change of the machine's load touches both, each client signing
// for the same time in every turn.
constexpr int kManyClients = 8;
constexpr int kClientTurns = 5;
constexpr int kClientTurnMilliseconds = 1500;

[[noreturn]] void Fail(const std::string& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

std::string OwnPath()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("./x");
}

std::string OwnFolder()
{
    std::string own = OwnPath();
    return own.substr(0, own.rfind('/'));
}

bool Run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool Connectable(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return up;
}

pid_t Spawn(std::vector<std::string> args, int in = -1, int out = -1, int err = -1)
{
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0)
        posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void Stop(pid_t* pid)
{
    if (*pid <= 0)
        return;
    kill(*pid, SIGTERM);
    waitpid(*pid, nullptr, 0);
    *pid = -1;
}

// A client of the running service: the crypto library and the PSE of
// "zelkpse" through its remoting proxy.
class Client {
public:
    // `stage`: the staged build whose crypto library is loaded (this one's by default).
    explicit Client(const std::string& stage = OwnFolder() + "/..")
    {
        void* handle = dlopen((stage + "/lib/libqevcrypto.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto getList =
            handle ? reinterpret_cast<CRYPTOLIB_GET_F_LIST_FN>(dlsym(handle, "cryptolib_get_f_list")) : nullptr;
        if (getList == nullptr || getList(0, nullptr, &m_list, nullptr, "", 0) != S_OK)
            Fail("the crypto library cannot be loaded");
        API_COMMON* table = nullptr;
        ASC* asc = nullptr;
        if (m_list->get_api(nullptr, "SEC_COMMONTYPES_1", &m_types) != S_OK
            || m_list->get_api("zelkpse", "SEC_ASC_1", &table) != S_OK
            || ZELK_ApiCast<SEC_ASC_TABLE>(table)->create_ASC(&asc, nullptr) != S_OK || asc->getPSE(&m_pse) != S_OK)
            Fail("no PSE through zelkpse");
        asc->Release();
    }

    const SEC_TYPE_TABLE* Type(unsigned int index) const { return SEC_TypeTable(m_types, index); }

    // Sign requests of the identity named `name` (its common name).
    class Signer {
    public:
        Signer(Client& client, const std::string& name, bool rsa) : m_client(client)
        {
            SET_OF_PersonalCertificateInfo* own = nullptr;
            client.m_pse->getOwnCertificate(nullptr, nullptr, &own);
            for (SET_OF_PersonalCertificateInfo* node = own; node != nullptr && m_own == nullptr; node = node->next) {
                char* cn = nullptr;
                if (node->element->certificate != nullptr
                    && node->element->certificate->getSubjectCommonName(&cn) == S_OK && cn != nullptr && name == cn) {
                    m_own = node->element;
                    client.Type(SEC_TYPE_PersonalCertificateInfo)->add_ref(m_own);
                }
                client.Type(SEC_TYPE_String)->free(cn);
            }
            client.Type(SEC_TYPE_SET_OF_PersonalCertificateInfo)->free(own);
            if (m_own == nullptr)
                Fail("the identity is not an own certificate");
            static const unsigned char kRsa[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                                 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
            static const unsigned char kEc[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
            OctetString der {rsa ? sizeof kRsa : sizeof kEc, const_cast<unsigned char*>(rsa ? kRsa : kEc)};
            void* algorithm = nullptr;
            client.Type(SEC_TYPE_AlgId)->decode(&der, &algorithm);
            m_algorithm = static_cast<AlgId*>(algorithm);
            m_signature = {SEC_ATTR_SIGNATURE_ALGORITHM, m_algorithm, 0, 0, 0, client.Type(SEC_TYPE_AlgId), nullptr};
            m_keyId = {SEC_ATTR_KEY_ID, m_own->keyId, 0, 0, 0, client.Type(SEC_TYPE_String), &m_signature};
            m_uri = {SEC_ATTR_TOKEN_URI, m_own->tokenName, 0, 0, 0, client.Type(SEC_TYPE_String), &m_keyId};
        }
        ~Signer()
        {
            m_client.Type(SEC_TYPE_AlgId)->free(m_algorithm);
            m_client.Type(SEC_TYPE_PersonalCertificateInfo)->free(m_own);
        }
        Signer(const Signer&) = delete;
        Signer& operator=(const Signer&) = delete;

        bool Sign(const unsigned char* digest, size_t size)
        {
            unsigned char out[512];
            unsigned long length = sizeof out;
            return m_client.m_pse->encryptDigest(nullptr, &m_uri, const_cast<unsigned char*>(digest), size, out,
                                                 &length)
                   == S_OK;
        }

    private:
        Client& m_client;
        PersonalCertificateInfo* m_own = nullptr;
        AlgId* m_algorithm = nullptr;
        SECAttribute m_signature {};
        SECAttribute m_keyId {};
        SECAttribute m_uri {};
    };

private:
    SEC_FUNCTION_LIST* m_list = nullptr;
    API_COMMON* m_types = nullptr;
    PSE* m_pse = nullptr;
};

// The reference token: SoftHSM2 holding the P-256 key, exported by
// `p11-kit server` and reached through p11-kit-client.so.
class P11KitToken {
public:
    void Start(const std::string& dir, EVP_PKEY* key)
    {
        std::string conf = dir + "/softhsm2.conf";
        mkdir((dir + "/tokens").c_str(), 0700);
        std::ofstream(conf) << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n";
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        std::string pem = dir + "/ec.pem";
        FILE* file = std::fopen(pem.c_str(), "w");
        if (file == nullptr || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
            Fail("the reference key cannot be written");
        std::fclose(file);
        if (!Run("softhsm2-util --init-token --free --label bench --pin " + std::string(kPin) + " --so-pin 5678")
            || !Run("softhsm2-util --import " + pem + " --token bench --label ec --id 01 --pin " + kPin))
            Fail("SoftHSM2 cannot hold the reference key (softhsm2-util)");
        std::string socketPath = dir + "/p11-kit.sock";
        m_server =
            Spawn({"/usr/bin/p11-kit", "server", "-f", "-n", socketPath, "--provider", kSoftHsm, "pkcs11:token=bench"});
        for (int i = 0; i < 1000 && !Connectable(socketPath); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_server <= 0 || !Connectable(socketPath))
            Fail("p11-kit server does not listen");
        setenv("P11_KIT_SERVER_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);
        void* module = dlopen(kP11KitClient, RTLD_NOW | RTLD_LOCAL);
        auto getList = module ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList")) : nullptr;
        if (getList == nullptr || getList(&m_p11) != CKR_OK || m_p11->C_Initialize(nullptr) != CKR_OK)
            Fail("p11-kit-client.so cannot be used");
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        if (m_p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0
            || m_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session)
                   != CKR_OK
            || m_p11->C_Login(m_session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                              std::strlen(kPin))
                   != CKR_OK)
            Fail("no session with the reference token");
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE wanted {CKA_CLASS, &keyClass, sizeof keyClass};
        CK_ULONG found = 0;
        if (m_p11->C_FindObjectsInit(m_session, &wanted, 1) != CKR_OK
            || m_p11->C_FindObjects(m_session, &m_key, 1, &found) != CKR_OK || found != 1)
            Fail("the reference key is not on the token");
        m_p11->C_FindObjectsFinal(m_session);
    }
    ~P11KitToken()
    {
        if (m_p11 != nullptr)
            m_p11->C_Finalize(nullptr);
        Stop(&m_server);
    }

    bool Sign(const unsigned char* digest, size_t size)
    {
        CK_MECHANISM mechanism {CKM_ECDSA, nullptr, 0};
        unsigned char out[128];
        CK_ULONG length = sizeof out;
        return m_p11->C_SignInit(m_session, &mechanism, m_key) == CKR_OK
               && m_p11->C_Sign(m_session, const_cast<unsigned char*>(digest), size, out, &length) == CKR_OK;
    }

private:
    pid_t m_server = -1;
    CK_FUNCTION_LIST_PTR m_p11 = nullptr;
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_key = 0;
};

struct Fixture {
    Fixture()
    {
        home = kestrin::bench::HeadlessHome("kestrin-signing-bench", {"/hsm"});
        if (home.empty())
            Fail("no temporary folder");
        if (KeyStore::Open({}, &store) != S_OK)
            Fail("no key store");
        keys["rsa"] = EVP_RSA_gen(2048);
        keys["ec"] = EVP_EC_gen("P-256");
        for (const auto& [name, key] : keys) {
            kestrin::keystore::Pkcs12Import imported;
            if (store->ImportPkcs12(kestrin::bench::SelfSignedPkcs12(key, name), "secret", &imported) != S_OK)
                Fail("import failed");
            identities[name] = imported.identity.sha1;
        }
        SHA256(reinterpret_cast<const unsigned char*>("benchmark"), 9, digest);
        hsm.Start(home + "/hsm", keys["ec"]);
        service = Spawn({OwnFolder() + "/../bin/KestrinClient", "--headless"});
        std::string socketPath = home + "/run/kestrin/org.kestrin.client." + std::to_string(getuid());
        for (int i = 0; i < 3000 && !Connectable(socketPath); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (service <= 0 || !Connectable(socketPath))
            Fail("KestrinClient does not listen");
        client = std::make_unique<Client>();
    }
    ~Fixture()
    {
        client.reset();
        Stop(&service);
        for (auto& [name, key] : keys)
            EVP_PKEY_free(key);
        if (!Run("rm -rf '" + home + "'"))
            std::fprintf(stderr, "%s left behind\n", home.c_str());
    }

    std::string home;
    std::unique_ptr<KeyStore> store;
    std::map<std::string, EVP_PKEY*> keys;
    std::map<std::string, kestrin::keystore::Fingerprint> identities;
    unsigned char digest[SHA256_DIGEST_LENGTH] {};
    P11KitToken hsm;
    pid_t service = -1;
    std::unique_ptr<Client> client;
};

Fixture& Get()
{
    static Fixture fixture;
    return fixture;
}

void RemoteSign(benchmark::State& state, const char* name, bool rsa)
{
    Fixture& f = Get();
    Client::Signer signer(*f.client, name, rsa);
    for (auto _ : state) {
        if (!signer.Sign(f.digest, sizeof f.digest))
            state.SkipWithError("encryptDigest failed");
    }
}

void P11KitSign(benchmark::State& state)
{
    Fixture& f = Get();
    for (auto _ : state) {
        if (!f.hsm.Sign(f.digest, sizeof f.digest))
            state.SkipWithError("C_Sign failed");
    }
}

// OpenSSL with the same key: a context of its own per signature on the
// shared key, as a signing service would.
void OpenSslSign(benchmark::State& state, const char* name)
{
    Fixture& f = Get();
    EVP_PKEY* key = f.keys[name];
    bool rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    for (auto _ : state) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
        unsigned char out[512];
        size_t length = sizeof out;
        bool ok = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1
                  && (!rsa || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0)
                  && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0
                  && EVP_PKEY_sign(ctx, out, &length, f.digest, sizeof f.digest) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok)
            state.SkipWithError("EVP_PKEY_sign failed");
    }
}

void KeyStoreSign(benchmark::State& state, const char* name)
{
    Fixture& f = Get();
    for (auto _ : state) {
        std::vector<uint8_t> signature;
        if (f.store->SignDigest(f.identities[name], kestrin::keystore::Digest::Sha256,
                                kestrin::keystore::SignPadding::Pkcs1, f.digest, &signature)
            != S_OK)
            state.SkipWithError("SignDigest failed");
    }
}

// One request and its reply of a few bytes over a Unix socket, the echo on
// another thread.
void BareRoundTrip(benchmark::State& state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    std::thread echo([fd = pair[1]] {
        char buffer[256];
        for (;;) {
            ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0 || write(fd, buffer, static_cast<size_t>(got)) != got)
                return;
        }
    });
    char message[96] = {};
    for (auto _ : state) {
        if (write(pair[0], message, sizeof message) != sizeof message) {
            state.SkipWithError("write failed");
            break;
        }
        size_t got = 0;
        while (got < sizeof message) {
            ssize_t n = read(pair[0], message + got, sizeof message - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    shutdown(pair[0], SHUT_RDWR);
    echo.join();
    close(pair[0]);
    close(pair[1]);
}

// The CPU time, user and system, of every thread of a process so far.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which may hold blanks, start with
    // the state (field 3); utime and stime are fields 14 and 15.
    const size_t end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(end + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14)
            ticks += std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Client processes that sign with the identity `name`, in turns, each for
// the given time, and report how many signatures they made. Their start and
// first look-up are not timed.
class ClientPool {
public:
    ClientPool(int size, const std::string& name, pid_t service) : m_service(service)
    {
        for (int i = 0; i < size; ++i) {
            int up[2], down[2];
            if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
                Fail("no pipes");
            pid_t child = Spawn({OwnPath(), "--client", std::to_string(kClientTurnMilliseconds), name}, down[0], up[1]);
            close(up[1]);
            close(down[0]);
            if (child <= 0)
                Fail("no client process");
            m_children.push_back({child, up[0], down[1]});
        }
        for (const Child& child : m_children) {
            char c = 0;
            if (read(child.from, &c, 1) != 1 || c != 'r')
                Fail("a client did not start");
        }
    }
    // Closing their pipe ends the clients.
    ~ClientPool()
    {
        for (Child& child : m_children) {
            close(child.to);
            close(child.from);
            waitpid(child.pid, nullptr, 0);
        }
    }
    ClientPool(const ClientPool&) = delete;
    ClientPool& operator=(const ClientPool&) = delete;

    struct Turn {
        double rate;   // signatures per second
        double cores;  // the service's CPU time over the turn's wall time
    };

    // The first `clients` signing at once for one turn, from the start of
    // the first to the report of the last.
    Turn Run(int clients)
    {
        const double cpuBefore = CpuSeconds(m_service);
        auto start = Clock::now();
        for (int i = 0; i < clients; ++i) {
            if (write(m_children[i].to, "g", 1) != 1)
                Fail("a client cannot be started");
        }
        int64_t total = 0;
        for (int i = 0; i < clients; ++i) {
            int64_t count = -1;
            if (read(m_children[i].from, &count, sizeof count) != sizeof count || count < 0)
                Fail("a client failed to sign");
            total += count;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return {total / seconds, (CpuSeconds(m_service) - cpuBefore) / seconds};
    }

private:
    struct Child {
        pid_t pid;
        int from;
        int to;
    };
    pid_t m_service;
    std::vector<Child> m_children;
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each turn's rate (signatures per second) and the service's cores, by key
// and number of clients.
struct Turns {
    std::map<int, std::vector<double>> rates;
    std::map<int, std::vector<double>> cores;
};
std::map<std::string, Turns> s_turns;

// Turns of 1 and of 8 clients taking turns; the reported time is the
// median 8-client rate's time per signature.
void ManyClients(benchmark::State& state, const char* name)
{
    Fixture& f = Get();
    Turns& turns = s_turns[name];
    turns = {};
    for (auto _ : state) {
        ClientPool pool(kManyClients, name, f.service);
        for (int turn = 0; turn < kClientTurns; ++turn) {
            for (int clients : {1, kManyClients}) {
                const ClientPool::Turn measured = pool.Run(clients);
                turns.rates[clients].push_back(measured.rate);
                turns.cores[clients].push_back(measured.cores);
            }
        }
        state.SetIterationTime(1 / Median(turns.rates[kManyClients]));
    }
    state.counters["1 client/s"] = Median(turns.rates[1]);
    state.counters["8 clients/s"] = Median(turns.rates[kManyClients]);
    state.counters["service cores"] = Median(turns.cores[kManyClients]);
}

// One client process of the many-clients measure: ready, then at each "g"
// on its input sign with the identity `name` for `milliseconds` and write
// the count, until its input ends.
int ClientMain(int milliseconds, const std::string& name)
{
    Client client;
    Client::Signer signer(client, name, name == "rsa");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("benchmark"), 9, digest);
    if (!signer.Sign(digest, sizeof digest))
        return 1;
    char c = 'r';
    if (write(1, &c, 1) != 1)
        return 1;
    while (read(0, &c, 1) == 1) {
        auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
        int64_t count = 0;
        while (Clock::now() < end) {
            if (!signer.Sign(digest, sizeof digest)) {
                count = -1;
                break;
            }
            ++count;
        }
        if (write(1, &count, sizeof count) != sizeof count || count < 0)
            return 1;
    }
    return 0;
}

// The cost of the trace under load: 8 clients signing P-256 at once, with
// the trace off, on without a system log, on with a log that reads at once
// (a socket of this run's own at /dev/log in a mount namespace), and on with
// trace files as the preferences switch them on (level 5), each
// with this build's service and clients and, given another build's staged
// folder (--trace-costs=<stage>), with that build's, taking turns. Reported:
// the latency of a signature (p50, p99) and the service's CPU time per
// signature.
constexpr int kTraceTurns = 3;
constexpr int kTraceTurnMilliseconds = 1500;

// One client of that measure: ready, then at each "g" on its input it signs
// for `milliseconds` and writes the count and each signature's microseconds.
int LatencyClientMain(const std::string& stage, int milliseconds)
{
    Client client(stage);
    Client::Signer signer(client, "ec", false);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("benchmark"), 9, digest);
    char c = 'r';
    if (!signer.Sign(digest, sizeof digest) || write(1, &c, 1) != 1)
        return 1;
    std::vector<double> micros;
    while (read(0, &c, 1) == 1) {
        micros.clear();
        const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
        for (auto start = Clock::now(); start < end; start = Clock::now()) {
            if (!signer.Sign(digest, sizeof digest))
                return 1;
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        const int64_t count = static_cast<int64_t>(micros.size());
        if (write(1, &count, sizeof count) != sizeof count)
            return 1;
        const auto* bytes = reinterpret_cast<const char*>(micros.data());
        for (size_t done = 0, size = micros.size() * sizeof(double); done < size;) {
            const ssize_t n = write(1, bytes + done, size - done);
            if (n <= 0)
                return 1;
            done += static_cast<size_t>(n);
        }
    }
    return 0;
}

bool ReadAll(int fd, void* into, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = read(fd, static_cast<char*>(into) + done, size - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct TraceCost {
    double p50 = 0;
    double p99 = 0;
    double cpuMicros = 0;  // the service's, per signature
};

enum class TraceMode { kOff, kOnNoLog, kOnFastLog, kOnFiles };

// One build's service and 8 clients in a home of their own, in the given mode.
TraceCost MeasureTrace(const std::string& stage, TraceMode mode)
{
    const std::string home = kestrin::bench::HeadlessHome("kestrin-trace-bench");
    std::unique_ptr<KeyStore> store;
    if (home.empty() || KeyStore::Open({}, &store) != S_OK)
        Fail("no home or key store");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    kestrin::keystore::Pkcs12Import imported;
    if (store->ImportPkcs12(kestrin::bench::SelfSignedPkcs12(key, "ec"), "secret", &imported) != S_OK)
        Fail("import failed");
    EVP_PKEY_free(key);
    if (mode != TraceMode::kOff) {
        mkdir((home + "/config/kestrin").c_str(), 0700);
        std::ofstream(home + "/config/kestrin/settings.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>trace</key>"
               "<dict><key>Level</key><integer>1</integer></dict></dict></plist>";
    }
    // As Preferences → Trace → "Write trace files" leaves it: the switch
    // file, and the trace folder it names.
    if (mode == TraceMode::kOnFiles) {
        Run("mkdir -p -m 0700 '" + home + "/state/kestrin/trace'");
        std::ofstream(home + "/config/kestrin/sectrace.ini")
            << "[trace]\nLevel = 5\nRotateFileSize = 10000000\nRotateFileNumber = 5\nDirectory = " << home
            << "/state/kestrin/trace\n";
    }
    kestrin::testsupport::ChildProcess log;
    std::vector<std::string> inside;
    if (mode == TraceMode::kOnFastLog) {
        if (!kestrin::testsupport::StartSystemLog(log, home, home + "/syslog.txt", home + "/slowly", &inside))
            Fail("no system log of the run's own (unshare -m, nsenter, python3)");
        inside[0] = "/usr/bin/nsenter";
    } else if (access("/dev/log", F_OK) == 0) {
        std::printf("note: this machine has a system log at /dev/log: \"no log\" measures it\n");
    }
    const auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), inside.begin(), inside.end());
        return args;
    };
    pid_t service = Spawn(with({stage + "/bin/KestrinClient", "--headless"}));
    const std::string socketPath = home + "/run/kestrin/org.kestrin.client." + std::to_string(getuid());
    for (int i = 0; i < 3000 && !Connectable(socketPath); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (service <= 0 || !Connectable(socketPath))
        Fail("KestrinClient does not listen");
    struct Child {
        pid_t pid;
        int from;
        int to;
    };
    std::vector<Child> clients;
    for (int i = 0; i < kManyClients; ++i) {
        int up[2], down[2];
        if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0)
            Fail("no pipes");
        const pid_t pid =
            Spawn(with({OwnPath(), "--latency-client", stage, std::to_string(kTraceTurnMilliseconds)}), down[0], up[1]);
        close(up[1]);
        close(down[0]);
        char c = 0;
        if (pid <= 0 || read(up[0], &c, 1) != 1 || c != 'r')
            Fail("a client did not start");
        clients.push_back({pid, up[0], down[1]});
    }
    std::vector<double> micros;
    double cpu = 0;
    for (int turn = 0; turn < kTraceTurns; ++turn) {
        const double before = CpuSeconds(service);
        for (const Child& child : clients)
            if (write(child.to, "g", 1) != 1)
                Fail("a client cannot be started");
        for (const Child& child : clients) {
            int64_t count = 0;
            if (!ReadAll(child.from, &count, sizeof count) || count < 0)
                Fail("a client failed to sign");
            const size_t at = micros.size();
            micros.resize(at + static_cast<size_t>(count));
            if (!ReadAll(child.from, micros.data() + at, static_cast<size_t>(count) * sizeof(double)))
                Fail("a client's latencies are short");
        }
        cpu += CpuSeconds(service) - before;
    }
    for (Child& child : clients) {
        close(child.to);
        close(child.from);
        waitpid(child.pid, nullptr, 0);
    }
    Stop(&service);
    log.Stop();
    store.reset();
    Run("rm -rf '" + home + "'");
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        Fail("no signatures");
    return {micros[micros.size() / 2], micros[micros.size() * 99 / 100],
            cpu * 1e6 / static_cast<double>(micros.size())};
}

int TraceCostsMain(const std::string& beside)
{
    const std::map<std::string, std::string> stages = {{"this build", OwnFolder() + "/.."}, {"other build", beside}};
    const std::pair<TraceMode, const char*> modes[] = {
        {TraceMode::kOff, "trace off"},
        {TraceMode::kOnNoLog, "trace on, no system log"},
        {TraceMode::kOnFastLog, "trace on, a system log reading at once"},
        {TraceMode::kOnFiles, "trace on, to trace files"}};
    std::printf("8 clients signing P-256 at once, %d turns of %d ms each: latency p50 / p99 (us), service CPU per "
                "signature (us)\n",
                kTraceTurns, kTraceTurnMilliseconds);
    for (const auto& [mode, label] : modes)
        for (const auto& [name, stage] : stages) {
            if (stage.empty())
                continue;
            const TraceCost cost = MeasureTrace(stage, mode);
            std::printf("%-40s %-12s p50 %8.0f  p99 %8.0f  CPU %6.0f\n", label, name.c_str(), cost.p50, cost.p99,
                        cost.cpuMicros);
            std::fflush(stdout);
        }
    return 0;
}

// The service's system calls per remote P-256 signature: strace counts the
// calls of every thread of the service (following new ones) over a number
// of signatures of one client; the calls that come to at least one in ten
// signatures are listed by name.
struct SyscallCount {
    double perSignature = -1;
    std::vector<std::pair<std::string, double>> byName;
    std::string failure;
};
SyscallCount s_syscalls;

constexpr const char* kStrace = "/usr/bin/strace";
constexpr int kCountedSignatures = 2000;

// strace's summary table: calls by name, and the total.
bool ReadStraceSummary(const std::string& path, SyscallCount* out)
{
    std::ifstream in(path);
    std::string line;
    bool total = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;)
            words.push_back(word);
        // "% time  seconds  usecs/call  calls  [errors]  syscall"
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos)
            continue;
        const double perSignature = std::strtod(words[3].c_str(), nullptr) / kCountedSignatures;
        if (words.back() == "total") {
            out->perSignature = perSignature;
            total = true;
        } else if (perSignature >= 0.1) {
            out->byName.emplace_back(words.back(), perSignature);
        }
    }
    return total;
}

void ServiceSyscalls(benchmark::State& state)
{
    Fixture& f = Get();
    s_syscalls = {};
    if (access(kStrace, X_OK) != 0) {
        s_syscalls.failure = "no strace (scripts/install-deps installs it)";
        state.SkipWithError(s_syscalls.failure.c_str());
        return;
    }
    Client::Signer signer(*f.client, "ec", false);
    const std::string summary = f.home + "/strace-summary.txt";
    for (auto _ : state) {
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            Fail("no pipe");
        pid_t tracer = Spawn({kStrace, "-f", "-c", "-o", summary, "-p", std::to_string(f.service)}, -1, -1, err[1]);
        close(err[1]);
        // strace says "attached" once it holds every thread; it ends (and
        // the pipe with it) when it cannot attach.
        std::string said;
        char c = 0;
        while (said.find("attached") == std::string::npos && read(err[0], &c, 1) == 1)
            said += c;
        const bool attached = said.find("attached") != std::string::npos;
        bool allSigned = attached;
        for (int i = 0; allSigned && i < kCountedSignatures; ++i)
            allSigned = signer.Sign(f.digest, sizeof f.digest);
        // strace writes its summary when interrupted; its later notices go to
        // the pipe, kept open until it ended.
        if (tracer > 0)
            kill(tracer, SIGINT);
        if (tracer > 0)
            waitpid(tracer, nullptr, 0);
        close(err[0]);
        if (!attached)
            s_syscalls.failure = "strace cannot attach to the service: " + said;
        else if (!allSigned)
            s_syscalls.failure = "encryptDigest failed while counted";
        else if (!ReadStraceSummary(summary, &s_syscalls))
            s_syscalls.failure = "no summary from strace";
        if (!s_syscalls.failure.empty()) {
            state.SkipWithError(s_syscalls.failure.c_str());
            return;
        }
    }
    state.counters["syscalls/signature"] = s_syscalls.perSignature;
}

uint64_t ContextSwitches(pid_t pid)
{
    uint64_t total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    while (folder != nullptr) {
        dirent* entry = readdir(folder);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
    }
    if (folder != nullptr)
        closedir(folder);
    return total;
}

// KestrinClient --headless with `home`'s folders "data", "config", "state"
// and, with `runtime`, "run", after the words of `runAs`; its process id once
// it listens, else -1.
pid_t StartServiceIn(const std::string& home, bool runtime, const std::vector<std::string>& runAs)
{
    std::vector<std::string> args = {"/usr/bin/env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "HOME=" + home,
                                     "XDG_DATA_HOME=" + home + "/data",
                                     "XDG_CONFIG_HOME=" + home + "/config",
                                     "XDG_STATE_HOME=" + home + "/state",
                                     "QT_QPA_PLATFORM=offscreen",
                                     std::string("DBUS_SESSION_BUS_ADDRESS=") + kestrin::testsupport::kNoSessionBus};
    if (runtime)
        args.push_back("XDG_RUNTIME_DIR=" + home + "/run");
    args.insert(args.end(), runAs.begin(), runAs.end());
    args.push_back(OwnFolder() + "/../bin/KestrinClient");
    args.push_back("--headless");
    pid_t pid = Spawn(args);
    const std::string folder = runtime ? home + "/run/kestrin" : home + "/data/kestrin-socket";
    for (int i = 0; pid > 0 && i < 3000; ++i) {
        DIR* entries = opendir(folder.c_str());
        bool listens = false;
        while (entries != nullptr && !listens) {
            const dirent* entry = readdir(entries);
            if (entry == nullptr)
                break;
            struct stat status {};
            listens = entry->d_name[0] != '.' && stat((folder + "/" + entry->d_name).c_str(), &status) == 0
                      && S_ISSOCK(status.st_mode);
        }
        if (entries != nullptr)
            closedir(entries);
        if (listens)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop(&pid);
    return -1;
}

// A second service, in a home of its own without a runtime folder (its socket
// in the data home): `busyIdle(service, folder)` with that data home.
template <class BusyIdle>
double IdleWithoutRuntimeFolder(const BusyIdle& busyIdle)
{
    char made[] = "/tmp/kestrin-idle-bench-XXXXXX";
    if (mkdtemp(made) == nullptr)
        return -1;
    const std::string home = made;
    for (const char* sub : {"/data", "/config", "/state"})
        mkdir((home + sub).c_str(), 0700);
    pid_t service = StartServiceIn(home, false, {});
    // It settles after its start, as the first one did after its clients.
    if (service > 0)
        std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rate = service > 0 ? busyIdle(service, home + "/data") : -1;
    Stop(&service);
    Run("rm -rf '" + home + "'");
    return rate;
}

// The wake-ups per second of a service of the user nobody over `seconds`,
// its home in a folder of root's that the user may enter but not list
// (0711); -1 where that cannot be had.
double IdleBelowAFolderOfRoots(int seconds)
{
    const passwd* nobody = getpwnam("nobody");
    char made[] = "/tmp/kestrin-idle-bench-XXXXXX";
    if (getuid() != 0 || nobody == nullptr || mkdtemp(made) == nullptr)
        return -1;
    const std::string base = made;
    const std::string home = base + "/above/home";
    bool ready = chmod(base.c_str(), 0755) == 0 && mkdir((base + "/above").c_str(), 0711) == 0
                 && chmod((base + "/above").c_str(), 0711) == 0;
    for (const std::string& folder : {home, home + "/data", home + "/config", home + "/state", home + "/run"})
        ready = ready && mkdir(folder.c_str(), 0700) == 0 && chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    pid_t service = ready ? StartServiceIn(home, true,
                                           {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"})
                          : -1;
    double rate = -1;
    if (service > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t first = ContextSwitches(service);
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        rate = static_cast<double>(ContextSwitches(service) - first) / seconds;
    }
    Stop(&service);
    Run("rm -rf '" + base + "'");
    return rate;
}

// The pcscd processes this process can see.
std::vector<pid_t> PcscdProcesses()
{
    std::vector<pid_t> found;
    DIR* folder = opendir("/proc");
    while (folder != nullptr) {
        dirent* entry = readdir(folder);
        if (entry == nullptr)
            break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::string name;
        std::getline(std::ifstream(std::string("/proc/") + entry->d_name + "/comm"), name);
        if (name == "pcscd")
            found.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
    }
    if (folder != nullptr)
        closedir(folder);
    return found;
}

// pcsc-lite's socket, which the service's reader watch asks for pcscd.
std::string PcscdSocket()
{
    const char* named = std::getenv("PCSCLITE_CSOCK_NAME");
    return named != nullptr && *named != '\0' ? named : "/run/pcscd/pcscd.comm";
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

void Ratio(const char* label, double ours, double peer, const char* goal)
{
    if (ours > 0 && peer > 0)
        std::printf("ratio %s: %.2f (goal %s)\n", label, ours / peer, goal);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--client")
        return ClientMain(std::atoi(argv[2]), argv[3]);
    if (argc == 4 && std::string(argv[1]) == "--latency-client")
        return LatencyClientMain(argv[2], std::atoi(argv[3]));
    if (argc >= 2 && std::string_view(argv[1]).starts_with("--trace-costs"))
        return TraceCostsMain(std::string_view(argv[1]).starts_with("--trace-costs=") ? argv[1] + 14 : "");
    using benchmark::RegisterBenchmark;
    const auto us = benchmark::kMicrosecond;
    RegisterBenchmark("Remote_Sign_P256", RemoteSign, "ec", false)->Unit(us);
    RegisterBenchmark("P11Kit_SoftHSM2_Sign_P256", P11KitSign)->Unit(us);
    RegisterBenchmark("Remote_Sign_RSA2048", RemoteSign, "rsa", true)->Unit(us);
    RegisterBenchmark("OpenSSL_Sign_RSA2048", OpenSslSign, "rsa")->Unit(us);
    RegisterBenchmark("OpenSSL_Sign_P256", OpenSslSign, "ec")->Unit(us);
    RegisterBenchmark("Bare_RoundTrip", BareRoundTrip)->Unit(us);
    RegisterBenchmark("KeyStore_Sign_P256", KeyStoreSign, "ec")->Unit(us);
    RegisterBenchmark("KeyStore_Sign_RSA2048", KeyStoreSign, "rsa")->Unit(us);
    RegisterBenchmark("Clients_P256", ManyClients, "ec")->UseManualTime()->Iterations(1)->Unit(us);
    RegisterBenchmark("Clients_RSA2048", ManyClients, "rsa")->UseManualTime()->Iterations(1)->Unit(us);
    RegisterBenchmark("Service_Syscalls_P256", ServiceSyscalls)->Iterations(1)->Unit(us);
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& t = reporter.times;
    unsigned cores = std::thread::hardware_concurrency();
    // A run pinned to some cores (taskset) has the service and its clients on
    // those alone.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const unsigned usable =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : cores;
    double load[3] = {};
    getloadavg(load, 3);
    std::printf("machine: %u cores, %u of them usable by this run, load average %.1f while measuring (shared: wall "
                "times are compared within this run only)\n",
                cores, usable, load[0]);
    Ratio("remote P-256 / p11-kit + SoftHSM2", t["Remote_Sign_P256"], t["P11Kit_SoftHSM2_Sign_P256"], "<= 0.5");
    Ratio("remote RSA-2048 / (OpenSSL in process + bare round trip)", t["Remote_Sign_RSA2048"],
          t["OpenSSL_Sign_RSA2048"] + t["Bare_RoundTrip"], "<= 1.1");
    Ratio("key store P-256 / OpenSSL", t["KeyStore_Sign_P256"], t["OpenSSL_Sign_P256"], "<= 1.3");
    Ratio("key store RSA-2048 / OpenSSL", t["KeyStore_Sign_RSA2048"], t["OpenSSL_Sign_RSA2048"], "<= 1.3");
    for (const auto& [name, turns] : s_turns) {
        if (turns.rates.size() < 2)
            continue;
        const char* key = name == "rsa" ? "RSA-2048" : "P-256";
        for (int clients : {1, kManyClients}) {
            std::printf("rates of %d client%s (%s, signatures per second, turns of %d ms):", clients,
                        clients == 1 ? "" : "s", key, kClientTurnMilliseconds);
            for (double rate : turns.rates.at(clients))
                std::printf(" %.0f", rate);
            std::printf("; median %.0f; the service used %.1f cores (median)\n", Median(turns.rates.at(clients)),
                        Median(turns.cores.at(clients)));
        }
        std::printf("ratio rate of %d clients / 1 client, %s, medians of %d turns: %.2f (goal >= 5 for P-256 on 8 "
                    "idle cores; %u cores here, %u usable, the service used %.1f)\n",
                    kManyClients, key, kClientTurns, Median(turns.rates.at(kManyClients)) / Median(turns.rates.at(1)),
                    cores, usable, Median(turns.cores.at(kManyClients)));
    }
    if (s_syscalls.perSignature >= 0) {
        std::printf("service system calls per remote P-256 signature: %.2f (goal <= 4.1, none for the key store's "
                    "path; strace -f -c over %d "
                    "signatures of one client:",
                    s_syscalls.perSignature, kCountedSignatures);
        for (const auto& [name, count] : s_syscalls.byName)
            std::printf(" %s %.2f", name.c_str(), count);
        std::printf(")\n");
    } else if (!s_syscalls.failure.empty()) {
        std::printf("service system calls per signature: not counted: %s\n", s_syscalls.failure.c_str());
    }

    Fixture& f = Get();
    // The service settles after the last client, then is left alone. pcscd is
    // looked for once a second meanwhile: the reader watch is woken by a pcscd
    // that comes, goes or reports, and retries while there is none.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    constexpr int kIdleSeconds = 10;
    std::map<pid_t, int> pcscd;
    int samplesWithPcscd = 0;
    auto Look = [&] {
        std::vector<pid_t> found = PcscdProcesses();
        samplesWithPcscd += found.empty() ? 0 : 1;
        for (pid_t pid : found)
            ++pcscd[pid];
    };
    Look();
    uint64_t before = ContextSwitches(f.service);
    for (int second = 0; second < kIdleSeconds; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Look();
    }
    uint64_t after = ContextSwitches(f.service);
    struct stat socketStatus {};
    const std::string socketPath = PcscdSocket();
    const bool socketThere = stat(socketPath.c_str(), &socketStatus) == 0 && S_ISSOCK(socketStatus.st_mode);
    std::printf("pcscd during the idle measure: ");
    if (samplesWithPcscd == 0)
        std::printf("none running");
    else if (samplesWithPcscd == kIdleSeconds + 1 && pcscd.size() == 1)
        std::printf("running throughout (pid %d)", static_cast<int>(pcscd.begin()->first));
    else
        std::printf("came and went (seen in %d of %d looks, %zu processes)", samplesWithPcscd, kIdleSeconds + 1,
                    pcscd.size());
    std::printf("; its socket %s is %s\n", socketPath.c_str(), socketThere ? "there" : "absent");
    // The idle goals are the service's own, whatever the machine: a run that
    // misses one fails.
    constexpr double kIdleGoal = 1.0;
    const double idle = static_cast<double>(after - before) / kIdleSeconds;
    bool idleMissed = idle > kIdleGoal;
    std::printf("idle service, home %s: %.1f wake-ups per second over %d s (goal <= 1)%s\n", f.home.c_str(), idle,
                kIdleSeconds, idle > kIdleGoal ? ": MISSED" : "");

    // The same with busy folders: a file made and removed about 50 times a
    // second in the home, as desktop programs do all day in theirs, in the
    // data home that holds the store's and the claim's folder, and in the
    // runtime folder that holds the socket's.
    const auto busyIdle = [&](pid_t service, const std::string& folder) {
        std::atomic<bool> quiet {false};
        std::thread busy([&] {
            const std::string file = folder + "/busy";
            while (!quiet.load()) {
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd >= 0)
                    close(fd);
                unlink(file.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const uint64_t first = ContextSwitches(service);
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const uint64_t last = ContextSwitches(service);
        quiet.store(true);
        busy.join();
        return static_cast<double>(last - first) / kIdleSeconds;
    };
    const auto report = [&](const char* what, double rate) {
        idleMissed = idleMissed || rate > kIdleGoal;
        std::printf("idle service, %s: %.1f wake-ups per second over %d s (goal <= 1)%s\n", what, rate, kIdleSeconds,
                    rate > kIdleGoal ? ": MISSED" : "");
    };
    report("a file made and removed 50 times a second in its home", busyIdle(f.service, f.home));
    report("the same in its data home", busyIdle(f.service, f.home + "/data"));
    report("the same in its runtime folder", busyIdle(f.service, f.home + "/run"));
    if (const double rate = IdleWithoutRuntimeFolder(busyIdle); rate >= 0)
        report("without a runtime folder, the same in its data home", rate);
    else
        std::printf("idle service without a runtime folder: not measured (no second service listened)\n");
    // A folder of root's above the home that the user may enter but not
    // list, as hardened systems set /home: only a user other than root sees
    // it as such.
    if (const double rate = IdleBelowAFolderOfRoots(kIdleSeconds); rate >= 0)
        report("as another user below a folder of root's that it may not list (0711)", rate);
    else
        std::printf("idle service below a folder of root's that it may not list (0711): not measured (needs root and "
                    "the user nobody)\n");
    return idleMissed ? 1 : 0;
}
