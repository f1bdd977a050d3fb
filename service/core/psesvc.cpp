#include "psesvc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "../tokens/token_manager.h"
#include "create_object.h"
#include "keystore.h"
#include "zelk_base_asc.h"
#include "zelk_classfactory.h"
#include "zelk_escape_controls.h"
#include "zelk_fd.h"
#include "zelk_gui.h"
#include "zelk_keychain_client.h"
#include "zelk_module.h"
#include "zelk_ptr.h"
#include "zelk_refusal.h"
#include "zelk_running_service.h"
#include "zelk_strings.h"
#include "zelk_trace.h"
#include "zelk_tunnel.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_class("zelk", "zelk", &CSingletonFactoryImpl<PSESVC>::New);

// The base module's access to the process's security context, bound with the
// service's other tables.
API_COMMON* ZELKBASE_ASC_TABLE = nullptr;
CLoadAPI s_loadBaseAsc("zelkbase", ZELKBASE_ASC_API, &ZELKBASE_ASC_TABLE);

// The version of the system, written into the start banner.
constexpr int kVersionMajor = 3;
constexpr int kVersionMinor = 0;
constexpr int kServicePack = 2;
constexpr int kPatchLevel = 0;

void SayRefused(const char* what, HRESULT hr, const char* advice)
{
    ZELK_SayStartRefusal("%s (error 0x%08X); %s", what, static_cast<unsigned>(hr), advice);
}

constexpr char kSeeTheTrace[] = "turn the trace on (see the README) and start the program again to see why";

// A key store that cannot be opened refuses the start: every profile and
// identity lives there. The store's message names the cause; a file that is
// not a readable key store of this system can only be moved aside. The
// claim made the data folder where this start found none: a data home gone
// by now was moved away meanwhile, and is not made again.
HRESULT CheckKeyStore()
{
    std::unique_ptr<kestrin::keystore::KeyStore> store;
    std::string message;
    kestrin::keystore::Options options;
    options.making = kestrin::keystore::Making::StoreFolder;
    HRESULT hr = kestrin::keystore::KeyStore::Open(options, &store, &message);
    if (FAILED(hr)) {
        // The trace may go to a terminal as well: the message is escaped for
        // it, as the refusal's line is.
        SECTRACE_FormatLn("psesvc", 1, "Key store not available: %s", kestrin::runtime::TerminalText(message).c_str());
        // The store's message names it ("Key store "PATH": why"), and says
        // what to do about a file that is not a store of this system.
        constexpr std::string_view kNamed = "Key store ";
        const std::string said = message.starts_with(kNamed) ? "the key store " + message.substr(kNamed.size())
                                                             : "the key store cannot be read: " + message;
        ZELK_SayStartRefusal(
            "%s%s", said.c_str(),
            hr == kestrin::keystore::KEYSTORE_E_DATABASE ? "; move the file aside or restore it from a backup" : "");
    }
    return hr;
}

// Whether a signal that stops the program waits for it (the program takes
// them only where its service runs).
bool StopAsked()
{
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&pending, signal) == 1)
            return true;
    return false;
}

// Until process `pid` has ended; false when a stop signal came first.
bool WaitForEnd(pid_t pid)
{
    kestrin::runtime::Fd process {static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    while (process.get() >= 0) {
        pollfd ended {process.get(), POLLIN, 0};
        if (poll(&ended, 1, 100) > 0)
            return true;
        if (StopAsked())
            return false;
    }
    return true;
}

// Whether the service that holds the claim (`running`, kept up to date)
// takes no connections on the socket its record names: not for a moment, as
// while it makes its socket again where its path went, but on and on.
bool Stranded(ZELK_RunningService* running)
{
    constexpr auto kMoment = std::chrono::seconds(2);
    constexpr auto kLook = std::chrono::milliseconds(100);
    const auto bound = std::chrono::steady_clock::now() + kMoment;
    for (;;) {
        if (!running->recorded || running->stopping || running->pid <= 0 || running->socket.empty()
            || ZELK_SocketAnswers(running->socket))
            return false;
        if (std::chrono::steady_clock::now() >= bound)
            return true;
        std::this_thread::sleep_for(kLook);
        ZELK_RunningService now;
        if (ZELK_FindRunningService(&now) != S_OK || now.pid != running->pid)
            return false;
        *running = now;
    }
}

// The key store's claim, taken before the socket is made: a start that may
// not serve makes no socket, and no client connects to one that goes away.
// The socket says only that no service of this user runs on it; the
// session chose its folder. Another session's service of the same key store
// (one with another XDG_RUNTIME_DIR, or none, as under "su -" and cron)
// holds the claim beside it: this start then leaves the key store and its
// identities to that service, and says where it runs. A service that stops
// holds the claim until its end, which this start awaits, and then serves.
// A start that takes over holds the start lock (`startLock`, kept until it
// serves), where no client program's start holds it, from before it asks the
// service to stop: the client programs that meet that stop wait for this
// start, where one of theirs would race it for the claim and, winning, serve
// only until it was stopped in turn, the objects its clients held going with
// it.
HRESULT ClaimTheKeyStore(ZELK_ServiceClaim* claim, kestrin::runtime::Fd* startLock)
{
    ZELK_RunningService running;
    std::string why;
    if (ZELK_StartGivesWay())
        claim->GiveWay();
    HRESULT taken = S_FALSE;
    int tookOver = 0;
    for (pid_t awaited = 0; (taken = claim->Take(std::string(), &running, &why)) == S_FALSE;) {
        // A service that a client program started without a display, and one
        // that a client started in its place meanwhile, stop for a start with
        // windows; so does one stranded without its socket, for any start.
        const bool stranded = Stranded(&running);
        if (running.recorded && running.givesWay && tookOver < 3 && (stranded || ZELK_StartTakesOver())) {
            pid_t stuck = 0;
            if (startLock->get() < 0)
                startLock->reset(ZELK_TakeStartLock());
            const HRESULT took = ZELK_TakeOverFromAServiceThatGivesWay(&stuck);
            if (took == S_OK) {
                ++tookOver;
                continue;
            }
            // The user closed the box that said this start waits: the
            // wait ends with the program, and the line says how to go on.
            if (took == E_ABORT) {
                ZELK_SayStartAbandoned("stopped waiting for the Kestrin service of process %d to stop; end it with "
                                       "\"kill -9 %d\", then start KestrinClient again",
                                       static_cast<int>(stuck), static_cast<int>(stuck));
                return E_ABORT;
            }
            if (took == E_FAIL) {
                // A service that cannot act on the stop signal ends only
                // with SIGKILL.
                ZELK_SayStartRefusal("the Kestrin service of process %d, which a client program started without a "
                                     "display, did not stop within a minute of being asked; end it with \"kill -9 "
                                     "%d\", then start KestrinClient again",
                                     static_cast<int>(stuck), static_cast<int>(stuck));
                return E_FAIL;
            }
        }
        if (stranded && !running.socket.empty()) {
            SECTRACE_FormatLn("psesvc", 1, "the service of process %d holds the key store, its socket %s is gone",
                              static_cast<int>(running.pid), running.socket.c_str());
            ZELK_SayStartRefusal("a Kestrin service for this user (process %d) holds the key store, but its socket "
                                 "\"%s\" is gone and it takes no connections; end it with \"kill %d\" (\"kill -9 %d\" "
                                 "where that does not end it), then start KestrinClient again",
                                 static_cast<int>(running.pid), running.socket.c_str(), static_cast<int>(running.pid),
                                 static_cast<int>(running.pid));
            return E_FAIL;
        }
        if (!running.stopping || running.pid <= 0 || running.pid == awaited)
            break;
        awaited = running.pid;
        SECTRACE_FormatLn("psesvc", 2, "the service of process %d stops; this start waits for its end",
                          static_cast<int>(running.pid));
        if (!WaitForEnd(running.pid)) {
            ZELK_SayStartRefusal("stopped while the service of process %d stopped, before this one could start",
                                 static_cast<int>(running.pid));
            return E_ABORT;
        }
    }
    if (taken == S_OK)
        return S_OK;
    if (taken == S_FALSE && !running.holders.empty()) {
        SECTRACE_FormatLn("psesvc", 1, "the key store's claim is held by process %d, not a Kestrin service",
                          static_cast<int>(running.pid));
        ZELK_SayStartRefusal("%s", ZELK_ClaimHeldByAnotherProgram(running).c_str());
        return E_FAIL;
    }
    if (taken == S_FALSE) {
        SECTRACE_FormatLn("psesvc", 1, "the key store is claimed by the service of process %d",
                          static_cast<int>(running.pid));
        // A record without a socket is one of a service that has not made
        // its socket yet.
        if (running.socket.empty())
            ZELK_SayStartBeaten("a Kestrin service for this user is starting%s",
                                ZELK_HowToReachService(running.pid).c_str());
        else
            ZELK_SayStartBeaten("a Kestrin service already runs for this user%s; its socket is %s",
                                ZELK_HowToReachService(running.pid).c_str(), running.socket.c_str());
        return E_FAIL;
    }
    // The key store's own check names what is wrong with its folder.
    HRESULT hr = CheckKeyStore();
    if (SUCCEEDED(hr)) {
        ZELK_SayStartRefusal("the service cannot claim the key store: %s", why.c_str());
        hr = E_ACCESSDENIED;
    }
    return hr;
}

// The start lock a client program handed the KestrinClient it started:
// held until the service takes connections or gives up, so that the
// programs waiting meanwhile start no other. -1 when there is none.
int InheritedStartLock()
{
    const char* text = std::getenv(ZELK_START_LOCK_VARIABLE);
    char* end = nullptr;
    const long fd = text != nullptr ? std::strtol(text, &end, 10) : -1;
    if (text == nullptr || end == text || *end != '\0' || fd < 3 || fd > INT32_MAX
        || fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0 || !ZELK_IsStartLock(static_cast<int>(fd)))
        return -1;
    return static_cast<int>(fd);
}

}  // namespace

HRESULT PSESVC::Run(const char**, int)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "PSESVC::Run");
    SECTRACE_FormatLn("psesvc", 3, "Kestrin Client Version: %d.%d SP %d Patch Level %d", kVersionMajor, kVersionMinor,
                      kServicePack, kPatchLevel);

    kestrin::runtime::Fd startLock {InheritedStartLock()};
    // The key store and then the user's socket are claimed before anything
    // else starts, so that a second instance changes nothing: not the key
    // store, not a token. The claim is held until the service has stopped,
    // or the process ends.
    std::optional<ZELK_ServiceClaim> held(std::in_place);
    ZELK_ServiceClaim& claim = *held;
    HRESULT hr = ClaimTheKeyStore(&claim, &startLock);
    ITunnelSource* server = nullptr;
    if (SUCCEEDED(hr)) {
        hr = ZELK_CreateObject("zelkcomsock", "zelk.comunix.server", &server);
        if (FAILED(hr) || server == nullptr) {
            SayRefused("the socket module (libzelkcomsock.so) cannot be loaded", hr, "install Kestrin again");
            hr = E_ACCESSDENIED;
        } else {
            // The server says itself why it cannot take the socket.
            hr = server->Connect(nullptr);
        }
    }
    if (SUCCEEDED(hr))
        claim.Publish(ZELK_ListeningSocketPath());
    startLock.reset();
    if (SUCCEEDED(hr))
        hr = CheckKeyStore();
    if (SUCCEEDED(hr))
        claim.FollowTheStore();
    if (SUCCEEDED(hr)) {
        // Identities of the system's own that a service which did not end in
        // order left behind. Only then: one that ended in order removed its
        // own, unless it gave way and left them to the service that follows;
        // and a store whose claim was let go in order, or made new, may hold
        // what a service of this user that runs on enrolled into it, one that
        // follows its store to a folder made again (this start then gives way
        // to it).
        if (claim.RecordLeft())
            KeyChainDeleteAllQEVSSO();
        hr = ZELK_CreateSingleton("zelk", "zelk.readermgr");
        if (FAILED(hr))
            SayRefused("the reader manager cannot start", hr, kSeeTheTrace);
    }
    if (SUCCEEDED(hr)) {
        hr = ZELK_CreateSingleton("zelk", "zelk.tokenmgr");
        if (FAILED(hr))
            SayRefused("the token manager cannot start", hr, kSeeTheTrace);
    }
    if (FAILED(hr)) {
        if (server) {
            server->Disconnect(nullptr);
            server->Release();
        }
        return trace.result = hr;
    }
    for (const char* monitor : {"zelk.kerberos", "zelk.keychainmonitor", "zelk.kvtokenmonitor",
                                "zelk.policygroupsmonitor", "zelk.pcscmonitor"})
        ZELK_CreateSingleton("zelk", monitor);

    IClassFactory* factory = nullptr;
    HRESULT created = ZELK_CreateObject("zelk", "zelk.psefactory", &factory);

    trace.result = E_ACCESSDENIED;
    if (SUCCEEDED(created) && factory) {
        // The first instance makes the shared security context and hands the
        // service PSE to the provider module before any client is served.
        IUnknown* first = nullptr;
        factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&first));
        trace.result = server->Connect(factory);
        if (first)
            first->Release();
    } else {
        SayRefused("the service's objects cannot be made", FAILED(created) ? created : E_NOINTERFACE, kSeeTheTrace);
    }

    // One stop for every end of the loop: Quit, a stop signal, and a display
    // that ended under the loop, which cannot return (StopInOrder).
    const auto stop = [&] {
        claim.MarkStopping();
        server->Disconnect(factory);
        if (factory)
            factory->LockServer(false);
        // The server's last reference joins its session threads; they may
        // still be inside the service's objects until the factory woke their
        // waits, and must end before the modules unload.
        server->Release();
        ZELK_Finalize();
        if (factory)
            factory->Release();
        held.reset();
    };
    if (SUCCEEDED(trace.result)) {
        IGUI* gui = nullptr;
        ZELK_CreateObject("zelkgui", "zelk.nogui", &gui);
        if (gui == nullptr) {
            SECTRACE_WriteLn(nullptr, 4, "start dummy loop");
            for (;;)
                Sleep(10);
        }
        SECTRACE_WriteLn(nullptr, 4, "start GUI loop");
        m_stop = stop;
        gui->Run(this);
        m_stop = nullptr;
        gui->Release();
    }
    stop();
    return trace.result;
}

HRESULT PSESVC::CreateObject(const char* module, const char* className, const GUID& iid, void** out)
{
    return ZELK_CreateObject(module, className, iid, out);
}

HRESULT PSESVC::StopInOrder()
{
    if (!m_stop)
        return E_FAIL;
    const std::function<void()> stop = std::move(m_stop);
    m_stop = nullptr;
    SECTRACE_WriteLn(nullptr, 2, "the GUI loop cannot return; stopping in order from within it");
    stop();
    return S_OK;
}

HRESULT PSESVC::DoOp(const char*, const char* op, ICredUI*)
{
    if (op != nullptr && String_Compare(op, "emergency.shutdown") == 0)
        CTokenMgr::EmergencyShutdown();
    return E_NOTIMPL;
}

}  // namespace ZELK::PSESVC
