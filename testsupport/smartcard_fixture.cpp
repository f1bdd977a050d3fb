/*
 * Builds a software smart card setup for a test out of command-line tools and child processes.
 * Start fills a SoftHSM2 token with keys and certificates, waits its turn on a lock file, then
 * runs a private pcscd in namespaces of its own. InsertCard and RemoveCard start and end a vicc
 * process inside pcscd's network namespace, so they need the pcscd that Start launched. Starting a
 * process proves little here, so each step then polls pcsc-lite until the reader shows the
 * expected state. The fixture's folder, the two child processes and this process's environment
 * variables tie the steps together.
 */
#include "smartcard_fixture.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <fstream>
#include <p11-kit/pkcs11.h>
#include <thread>

namespace kestrin::testsupport {
namespace {

constexpr const char* kSoftHsm = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";
constexpr const char* kPcscd = "/usr/sbin/pcscd";
constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";
// Where the reader waits for its card in pcscd's network namespace; the
// driver's second slot takes the port after it.
constexpr int kReaderPort = 0x8C7B;
// Debian's vsmartcard puts its Python package below site-packages, where
// Python does not look.
constexpr const char* kViccPackage = "/usr/lib/python3/site-packages/virtualsmartcard";
// The limit of each single wait, not of a whole Start or RestartPcscd, which may wait more than
// once.
constexpr auto kPatience = std::chrono::seconds(120);
// Not below TMPDIR, which each run may set to a folder of its own.
constexpr const char* kReaderLock = "/tmp/kestrin-smartcard-reader.lock";

// pcscd and the card end with the test process, even when it crashes, so
// that the next test finds the reader empty.
std::vector<std::string> EndingWithUs(std::vector<std::string> command)
{
    // setpriv sets the signal and then execs the command, so the process id the caller holds is
    // the command's own. Linux sends this signal when the thread that created the child ends, so
    // the calling thread has to outlive pcscd and the card.
    command.insert(command.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
    return command;
}

// pcsc-lite's clients read the socket's name once in a process: every
// pcscd this process starts serves the same folder.
const std::string& PcscdFolder()
{
    // One folder for the whole process, removed at exit, unlike m_folder, which each fixture has
    // for itself.
    static const TempFolder folder("kestrin-pcscd-");
    return folder.path();
}

std::string PcscdSocket()
{
    return PcscdFolder() + "/pcscd.comm";
}

// NoPcscd means that no service answers, Missing that one answers without knowing the reader.
// RestartPcscd waits for the first, StartPcscd until neither holds.
enum class Reader { NoPcscd, Missing, Empty, Card };

// Takes one snapshot over a fresh context, so an answer never depends on a connection to a pcscd
// that has since been stopped.
Reader ReaderState()
{
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context) != SCARD_S_SUCCESS)
        return Reader::NoPcscd;
    SCARD_READERSTATE state {};
    state.szReader = SmartCardFixture::kReader;
    // Unaware, with the zero timeout below, asks for the state as it is now instead of waiting for
    // a change.
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    Reader result = Reader::Missing;
    // A reader pcscd does not know may come back as an error or as a success with the unknown
    // flag; both leave the result at Missing.
    if (SCardGetStatusChange(context, 0, &state, 1) == SCARD_S_SUCCESS
        && (state.dwEventState & SCARD_STATE_UNKNOWN) == 0) {
        result = (state.dwEventState & SCARD_STATE_PRESENT) != 0 ? Reader::Card : Reader::Empty;
    }
    SCardReleaseContext(context);
    return result;
}

// Tests the condition before looking at the clock, so a condition that already holds succeeds
// without a sleep, and the last sleep is followed by one more test.
template <class Pred>
bool WaitUntil(Pred done)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace

SmartCardFixture::SmartCardFixture() : m_folder("kestrin-card-") {}

SmartCardFixture::~SmartCardFixture()
{
    Stop();
}

// Start puts the same values into this process that Pkcs11Tool and MakeToken hand to their
// children, so all of them reach the same token and the same socket.
std::map<std::string, std::string> SmartCardFixture::Environment() const
{
    return {{"SOFTHSM2_CONF", folder() + "/softhsm2.conf"},
            {kModuleSetting, kSoftHsm},
            {"PCSCLITE_CSOCK_NAME", PcscdSocket()}};
}

// The caller's arguments follow the module, token and login options, so they name only the action.
// A tool that cannot start or is ended by a signal yields -1 from RunProgram, and so false here.
bool SmartCardFixture::Pkcs11Tool(const std::vector<std::string>& args, std::string* output) const
{
    std::vector<std::string> all = {"pkcs11-tool", "--module", kSoftHsm, "--token-label",
                                    kReader,       "--login",  "--pin",  kPin};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all, Environment(), output) == 0;
}

// Written straight through SoftHSM2, loaded here for the one call: the token
// keeps the object in its folder for the module that loads it next.
bool SmartCardFixture::WriteCertificateObject(const std::vector<uint8_t>& der, const std::string& id,
                                              const std::string& label) const
{
    // The library runs inside this process, so its configuration has to be in this process's own
    // environment before C_Initialize.
    setenv("SOFTHSM2_CONF", (folder() + "/softhsm2.conf").c_str(), 1);
    void* library = dlopen(kSoftHsm, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    bool written = false;
    // C_Initialize also fails when this process has already initialized the module. The function
    // then returns false and leaves out C_Finalize, which would end the other user's sessions.
    if (getList != nullptr && getList(&f) == CKR_OK && f->C_Initialize(nullptr) == CKR_OK) {
        CK_SLOT_ID slots[8];
        CK_ULONG count = 8;
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        // count goes in as the room in slots and comes back as the number found, so with two slots
        // i takes 0 and 1 and the loop ends at 2. More than eight slots make the call fail, which
        // ends the loop with nothing written.
        for (CK_ULONG i = 0; f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && i < count && !written; ++i) {
            CK_TOKEN_INFO info {};
            // PKCS#11 pads a token's label with blanks to 32 bytes and adds no terminating null,
            // hence the explicit length and the comparison of the beginning only. When any of the
            // three calls fails to match or succeed, no session is open and the next slot is
            // tried.
            if (f->C_GetTokenInfo(slots[i], &info) != CKR_OK
                || std::string(reinterpret_cast<char*>(info.label), sizeof info.label).rfind(kReader, 0) != 0
                || f->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session)
                       != CKR_OK) {
                continue;
            }
            std::vector<uint8_t> idBytes;
            // Two hex digits make one byte: "01" gives the single byte 1, the same id that
            // pkcs11-tool makes of that text. A lone last digit is dropped.
            for (size_t k = 0; k + 1 < id.size(); k += 2)
                idBytes.push_back(static_cast<uint8_t>(std::stoi(id.substr(k, 2), nullptr, 16)));
            CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE x509 = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            // The entries point at the locals above and at the caller's buffers, which must live
            // until C_CreateObject returns. PKCS#11 wants a subject for an X.509 certificate; as
            // der is not decoded here, the whole value stands in for it. CKA_TOKEN makes the
            // object outlast the session.
            CK_ATTRIBUTE object[] = {
                {CKA_CLASS, &certificateClass, sizeof certificateClass},
                {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_ID, idBytes.data(), idBytes.size()},
                {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                {CKA_SUBJECT, const_cast<uint8_t*>(der.data()), der.size()},
                {CKA_VALUE, const_cast<uint8_t*>(der.data()), der.size()},
            };
            CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
            // The login comes first, and the object is created only if it succeeds. The 4 is the
            // length of kPin and has to change with it.
            written =
                f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4) == CKR_OK
                && f->C_CreateObject(session, object, sizeof object / sizeof object[0], &handle) == CKR_OK;
            f->C_CloseSession(session);
        }
        f->C_Finalize(nullptr);
    }
    dlclose(library);
    return written;
}

// The fixture's own pcscd, whatever pcscd the system runs: pcscd keeps its
// socket and its process-id file at fixed paths below /run/pcscd, so it runs
// in a mount namespace of its own with the fixture's folder bound there, and
// its clients find the socket by pcsc-lite's PCSCLITE_CSOCK_NAME. Its reader
// waits for the card in a network namespace of its own, which the card joins:
// no port another program or pcscd holds can keep the reader away.
bool SmartCardFixture::StartPcscd(std::string& error)
{
    // sun_path has 108 bytes on Linux, the terminating null included. "/pcscd.comm" takes 11 of
    // them, so the folder's path may have 96 characters at most.
    if (PcscdFolder().empty() || PcscdSocket().size() >= sizeof(sockaddr_un::sun_path)) {
        error = "no folder for pcscd's socket below TMPDIR (or its path is too long for a socket)";
        return false;
    }
    // A trial run, so that missing rights to make namespaces are reported at once and by name, not
    // as a reader that never appears.
    if (RunProgram({"unshare", "-m", "-n", "true"}, {}) != 0) {
        error = "no mount and network namespaces (\"unshare -m -n\") for a pcscd of the tests' own beside the "
                "system's";
        return false;
    }
    const std::string readers = folder() + "/readers";
    // After RestartPcscd the folder is already there; the failure of mkdir is ignored and the file
    // below is written anew.
    mkdir(readers.c_str(), 0700);
    // pcscd appends two numbers to the friendly name, which gives the "Virtual PCD 00 00" of
    // kReader; the two must change together. The stream is a temporary, so the file is complete
    // and closed before pcscd starts.
    std::ofstream(readers + "/vpcd") << "FRIENDLYNAME \"Virtual PCD\"\nDEVICENAME /dev/null:" << kReaderPort
                                     << "\nLIBPATH " << kVpcdDriver << "\nCHANNELID " << kReaderPort << "\n";
    // A new network namespace has its loopback down, and the card connects over 127.0.0.1. The
    // "sh" after the script is $0, so $1 is the socket folder, $2 pcscd and $3 the reader
    // configuration. With exec, pcscd takes over the shell's process id, which Stop signals and
    // InsertCard uses to find the namespace.
    const char* script =
        "ip link set lo up && mkdir -p /run/pcscd && mount --bind \"$1\" /run/pcscd && exec \"$2\" -f -c \"$3\"";
    if (!m_pcscd.Start(EndingWithUs({"unshare", "-m", "-n", "sh", "-c", script, "sh", PcscdFolder(), kPcscd, readers}),
                       {})) {
        error = "pcscd cannot be started";
        return false;
    }
    // Start returned true once the process was spawned; a command that fails inside the script
    // shows only here, when the wait runs out.
    if (!WaitUntil([] { return ReaderState() != Reader::NoPcscd && ReaderState() != Reader::Missing; })) {
        error = "pcscd at " + PcscdSocket() + " shows no reader \"" + std::string(kReader) + "\"";
        return false;
    }
    return true;
}

// Each step uses files of the ones before it: the configuration before any token call, the CA
// before the certificate it signs, the DER forms before they are written to the token. The first
// failure sets the error and skips the rest.
bool SmartCardFixture::MakeToken(std::string& error)
{
    const std::string& d = folder();
    mkdir((d + "/tokens").c_str(), 0700);
    std::ofstream(d + "/softhsm2.conf") << "directories.tokendir = " << d
                                        << "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n";
    std::ofstream(d + "/user.ext") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n";
    auto run = [&](const std::vector<std::string>& args, const char* what) {
        if (RunProgram(args, Environment()) == 0)
            return true;
        error = std::string(what) + " failed";
        return false;
    };
    // The label must be kReader, because Pkcs11Tool and WriteCertificateObject find the token by
    // it. In the last three steps the comma expression sets the error and then yields false.
    return run({"softhsm2-util", "--init-token", "--free", "--label", kReader, "--pin", kPin, "--so-pin", kSoPin},
               "softhsm2-util --init-token")
           && run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                   d + "/ca.pem", "-subj", "/CN=Kestrin Card CA", "-days", "2"},
                  "the CA")
           && run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/user.key", "-out",
                   d + "/user.csr", "-subj", "/CN=Card Holder"},
                  "the user's request")
           && run({"openssl", "x509", "-req", "-in", d + "/user.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                   "-CAcreateserial", "-days", "2", "-extfile", d + "/user.ext", "-out", d + "/user.pem"},
                  "the user's certificate")
           && run({"openssl", "pkey", "-in", d + "/user.key", "-pubout", "-out", d + "/user.pub.pem"}, "public key")
           && run({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/user.key", "-outform", "DER", "-out",
                   d + "/user.key.der"},
                  "key DER")
           && run({"openssl", "x509", "-in", d + "/user.pem", "-outform", "DER", "-out", d + "/user.der"}, "DER")
           && run({"openssl", "x509", "-in", d + "/ca.pem", "-outform", "DER", "-out", d + "/ca.der"}, "CA DER")
           && (Pkcs11Tool({"--write-object", d + "/user.key.der", "--type", "privkey", "--id", kKeyId, "--label",
                           "Card Holder"})
               || (error = "writing the key", false))
           && (Pkcs11Tool(
                   {"--write-object", d + "/user.der", "--type", "cert", "--id", kKeyId, "--label", "Card Holder"})
               || (error = "writing the certificate", false))
           && (Pkcs11Tool({"--write-object", d + "/ca.der", "--type", "cert", "--id", kCaId, "--label", "Card CA"})
               || (error = "writing the CA certificate", false));
}

bool SmartCardFixture::Start(std::string& error)
{
    if (folder().empty()) {
        error = "no temporary folder";
        return false;
    }
    // Before this process first asks pcsc-lite, which keeps the socket's name.
    for (const auto& [name, value] : Environment())
        setenv(name.c_str(), value.c_str(), 1);
    // The token is made before the lock is taken, so other runs do not wait for the key
    // generation. Take blocks without a time limit while another run holds the lock, and the lock
    // stays held if pcscd then fails, until Stop.
    return MakeToken(error) && m_reader.Take(kReaderLock, error) && StartPcscd(error);
}

// Only Card counts as present: waiting for false also succeeds when the reader is missing or no
// pcscd answers.
bool SmartCardFixture::WaitForCard(bool present) const
{
    return WaitUntil([present] { return (ReaderState() == Reader::Card) == present; });
}

bool SmartCardFixture::InsertCard(std::string& error)
{
    const std::string shim = folder() + "/python";
    // vicc wants PyCrypto's package name; Debian ships the same modules as Cryptodome.
    mkdir(shim.c_str(), 0700);
    mkdir((shim + "/Crypto").c_str(), 0700);
    // Giving the package Cryptodome's search path makes an import of a Crypto submodule load the
    // Cryptodome module of that name.
    std::ofstream(shim + "/Crypto/__init__.py") << "import Cryptodome\n__path__ = Cryptodome.__path__\n";
    // Read anew for each card, since a restarted pcscd has another process id and another network
    // namespace.
    const std::string pcscdNetwork = "--net=/proc/" + std::to_string(m_pcscd.pid()) + "/ns/net";
    if (!m_card.Start(EndingWithUs({"nsenter", pcscdNetwork, "--", "vicc", "-t", "iso7816", "-H", "127.0.0.1", "-P",
                                    std::to_string(kReaderPort)}),
                      {{"PYTHONPATH", shim + ":" + kViccPackage}})) {
        error = "vicc cannot be started";
        return false;
    }
    // Waits for the card itself, because a vicc that starts and ends at once would pass the check
    // above.
    if (!WaitForCard(true)) {
        error = "no card in the reader after vicc started";
        return false;
    }
    return true;
}

bool SmartCardFixture::RemoveCard(std::string& error)
{
    // Ending vicc closes its connection to the reader's port, which the driver reports as the card
    // being taken out.
    m_card.Stop();
    if (!WaitForCard(false)) {
        error = "the card stays in the reader after vicc ended";
        return false;
    }
    return true;
}

bool SmartCardFixture::RestartPcscd(std::string& error)
{
    m_pcscd.Stop();
    // Without this wait, StartPcscd could take an answer of the old pcscd for one of the new.
    if (!WaitUntil([] { return ReaderState() == Reader::NoPcscd; })) {
        error = "pcscd still answers after it was stopped";
        return false;
    }
    return StartPcscd(error);
}

// The card goes first, while pcscd can still report its removal, and the lock last, once nothing
// of this fixture uses the reader. Errors are dropped, and a second call, such as the destructor's
// after a test's own, finds nothing left to do.
void SmartCardFixture::Stop()
{
    std::string ignored;
    if (m_card.pid() > 0)
        RemoveCard(ignored);
    m_pcscd.Stop();
    m_reader.Release();
}

}  // namespace kestrin::testsupport
