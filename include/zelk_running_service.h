// One service per key store, whatever the session. The socket's folder
// follows the session (XDG_RUNTIME_DIR, which "su -" and cron leave unset or
// set otherwise), the user data folder holding the key store does not: the
// running service holds an exclusive lock on "service.lock" there (a
// whole-file lock, and a record lock that the kernel names its holder by)
// and writes into it its process id and its socket's path. A start from a session whose
// socket lies elsewhere finds it there and leaves the key store alone, and a
// client program of such a session is pointed to that socket.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelk_fd.h"
#include "zelk_result.h"

inline constexpr char ZELK_SERVICE_CLAIM_FILE[] = "service.lock";
// Beside it: held by the one start that client programs made at a time.
inline constexpr char ZELK_START_LOCK_FILE[] = "start.lock";
// Names the descriptor of the start lock that a client program hands the
// KestrinClient it starts, which holds it on until it serves or gives up.
inline constexpr char ZELK_START_LOCK_VARIABLE[] = "KESTRIN_START_LOCK";

struct SEC_KEYSTORE_WATCH_TABLE;

struct ZELK_RunningService {
    pid_t pid = 0;
    // The socket it serves on; empty when its claim does not tell one.
    std::string socket;
    // It has begun to stop: its socket is going or gone, its claim goes last.
    bool stopping = false;
    // A client program started it where no display was: a start with windows
    // asks it to stop and serves in its place.
    bool givesWay = false;
    // The record names the process that holds the claim: a Kestrin service
    // holds it, not another program that locked the file.
    bool recorded = false;
    // Every process that holds the claim's whole-file lock where no Kestrin
    // service holds its record lock (a program that is not Kestrin, and the
    // children that inherited its descriptor).
    std::vector<pid_t> holders;
};

// The claim of this process, held until it is destroyed or the process ends.
class ZELK_ServiceClaim {
public:
    ZELK_ServiceClaim() = default;
    ZELK_ServiceClaim(const ZELK_ServiceClaim&) = delete;
    ZELK_ServiceClaim& operator=(const ZELK_ServiceClaim&) = delete;
    ~ZELK_ServiceClaim();

    // Takes the claim of the user data folder (made 0700 when missing,
    // unless a service of this user runs: ZELK_ServiceOnName) and writes
    // `socket` into it. S_OK; S_FALSE when another process holds it, or the
    // folder is missing and a service of this user runs (its data home
    // moved away; *running then names its process and the name it
    // listens on as its socket), which *running tells; E_ACCESSDENIED when the folder or the file is
    // refused (a folder above it that others can change, one that is not
    // this user's and private, a link), with the reason in *why.
    // The record lock is the process's own, and ends with the close of any
    // descriptor of the file in it: this process's readers keep theirs.
    HRESULT Take(const std::string& socket, ZELK_RunningService* running, std::string* why);
    // Before Take: the record says that this service gives way to a start
    // with windows (a client program started it where no display was).
    void GiveWay() { m_givesWay = true; }
    // After Take: whether the claim still held the record of the service
    // before, which then ended without its stop (killed, or crashed) and
    // left what it enrolled behind. A claim taken in order, or made new,
    // held none.
    bool RecordLeft() const { return m_recordLeft; }
    // After Publish: the claim moves with the key store this service serves.
    // A user data folder put in place of the one claimed (moved in, or made
    // again after it was removed), or a claim file removed, is claimed as
    // soon as the process's watch of the store's path tells of it, so that a
    // start from another session finds this service there and leaves the
    // store alone. Where another service claimed it first, the one of them
    // that a client program started gives way, as to a start with windows.
    // The record follows the socket: made again elsewhere (its path went),
    // the claim names where.
    void FollowTheStore();
    // Writes the socket into the record of the claim taken (before its
    // socket was made, with none).
    HRESULT Publish(const std::string& socket);
    // Tells readers of the claim that this service stops: a client that
    // finds its socket gone then waits for its end instead of starting a
    // service beside it. The claim no longer follows the store.
    void MarkStopping();

private:
    HRESULT TakeIn(bool make, ZELK_RunningService* running, std::string* why);
    // "<pid>\n<socket>\n", and the line that says it gives way.
    std::string Record() const;
    // On the watch's thread: claims the folder now at the path unless the
    // claim held is the one there; of two services, the one that a client
    // program started gives way.
    void TakeAgain();
    // Once, under the lock: S_FALSE when another service holds the claim of
    // the folder now at the path, named in *running.
    HRESULT TakeAgainOnce(ZELK_RunningService* running);
    // On a watch's thread: the socket the process listens on now is named.
    void FollowTheSocket();
    // Joins the process's watch of the file `path`, which calls `changed`
    // with this claim on its thread; false when it cannot. With `tell`, a
    // watch joined anew calls every listener of the path once.
    bool Join(const std::string& path, void (*changed)(void* claim), bool tell = false);
    HRESULT WriteRecord();
    void StopFollowing();

    // Guards the file and its record against the watch's thread.
    // Not fork-handled, this and m_watchLock: the running service's claim, and the service forks no child.
    std::mutex m_mutex;
    kestrin::runtime::Fd m_file;
    // Where the stop's mark goes: after the record Take wrote.
    size_t m_recordLength = 0;
    std::string m_socket;
    bool m_givesWay = false;
    bool m_recordLeft = false;
    bool m_stopping = false;
    // The holder of another service's claim last said in the trace.
    pid_t m_saidHolder = 0;
    const SEC_KEYSTORE_WATCH_TABLE* m_watches = nullptr;
    // The paths watched (the claim file's, the socket's), each once.
    std::mutex m_watchLock;
    std::vector<std::pair<std::string, void*>> m_watched;
    bool m_leaving = false;
};

// The service that holds the claim of the user data folder: S_OK with
// *running; S_FALSE when none holds it, or there is none to read; the
// folder and the file are judged as Take judges them, and a refused one
// answers E_ACCESSDENIED. Nothing is made.
HRESULT ZELK_FindRunningService(ZELK_RunningService* running);

// Takes the start lock of the user data folder (made 0700 when missing,
// unless a service of this user runs: ZELK_ServiceOnName): its descriptor;
// -1 with errno EWOULDBLOCK while another start holds it, EEXIST where the
// folder is missing and a service of this user runs (its data home moved
// away), another errno when it cannot be had.
int ZELK_TakeStartLock();

// Whether the descriptor `fd` is open on the start lock of the user data
// folder.
bool ZELK_IsStartLock(int fd);

// The processes whose descriptors of `file` carry a whole-file lock on it.
// The lock goes with the open file, not with the process that took it (which
// /proc/locks names, and which may be long gone, its id reused); those that
// merely have the file open, waiting for the lock, are not named.
std::vector<pid_t> ZELK_FlockHolders(const struct stat& file);

// The path of the Unix-domain socket this process listens on, as clients
// reach it; empty when it listens on none.
std::string ZELK_ListeningSocketPath();

// Whether process `pid` runs KestrinClient without windows (its command line
// asks for it, or its environment names no display).
bool ZELK_ProcessIsHeadless(pid_t pid);

// What a refused start says after the running service's socket: how the
// service of process `pid` (0: not known) is used or stopped.
std::string ZELK_HowToReachService(pid_t pid);

// A start with windows, before it serves: the user's service that gives way
// (its record, in the user's own private claim file, says so) is asked to
// stop in order, its open requests answered or ended as at any stop, and
// this waits for its end, at most a minute, saying so on standard error and
// on a desktop in a box; so again for one that a client program started in
// its place meanwhile. S_OK when one ended, S_FALSE when there was none;
// E_FAIL when the one in *awaited did not end within the minute, E_ABORT
// when the user closed the box before it ended. A service the user started
// (--headless among them) is left as it is.
HRESULT ZELK_TakeOverFromAServiceThatGivesWay(pid_t* awaited);

// Asks the service of `process` (a pidfd) to stop and give way to another,
// which serves its key store next: SIGTERM with a value that says so. A
// service stopped so leaves its own identities to the one that follows; any
// other stop signal ends it in order, and it removes them. 0, or -1 with errno.
int ZELK_AskToGiveWay(int process);
// The same asked of this process, by itself.
int ZELK_GiveWayItself();
// Whether the stop signal `signal` (as sigwaitinfo tells it) asks to give way.
bool ZELK_StopGivesWay(const siginfo_t& signal);

// Whether a service takes connections on the Unix-domain socket `path` (or
// cannot be asked without waiting: its queue is full); `path` may be a
// name, as ZELK_ServiceName.
bool ZELK_SocketAnswers(const std::string& path);

// The name, in the abstract namespace of Unix-domain sockets, that the
// running service of this user's key store listens on beside its socket:
// "@org.kestrin.client.<uid>.<hash of the user data folder's path>". It is
// found there without the user data folder (a data home moved away, where
// the socket of a session without XDG_RUNTIME_DIR lives too), so that no
// start makes the folder again in the meantime. Anyone may bind such a
// name: where another user holds it, the service listens on a name of its
// own beside it, "<name>.<random>", which nobody can take first. Who
// listens on each is asked of the kernel (ZELK_UnixNameListeners) before
// any is connected to.
std::string ZELK_ServiceName();

// A stream connection to the Unix-domain socket at `address` that never
// waits for its listener: the descriptor (blocking, close-on-exec), or -1
// with errno (EAGAIN: the listener's queue is full, and no one waits in it).
int ZELK_DialUnixNow(const struct sockaddr* address, socklen_t length);

// What was found at the service's name.
struct ZELK_NamedService {
    // A listener of this user was found (or the name could not be judged,
    // which counts as one: nothing is made beside what may be this user's
    // service).
    bool runs = false;
    // Another user listens on the name itself.
    bool heldByOther = false;
    // The process that answered, and on which name; 0 and empty where none
    // did (none runs, or its queue stayed full).
    pid_t pid = 0;
    std::string name;
};

// A connection to this user's service by its name (ZELK_ServiceName, or the
// one of its own beside it), or -1; *found tells what listens there.
// Another user's listener is neither connected to nor waited on; a
// connection's peer is judged (SO_PEERCRED) before it is handed over; the
// full queue of a listener the kernel names as this user's is tried again
// until `bound` (now: once).
int ZELK_DialServiceName(std::chrono::steady_clock::time_point bound, ZELK_NamedService* found);

// What listens on the service's name, asked without waiting: whether a
// service of this user runs there (see ZELK_NamedService::runs).
ZELK_NamedService ZELK_ServiceOnName();

// The processes `pids` that hold a lock, as a refused start names them:
// "process 3902 (flock)" or "processes 3902 (flock) and 3904 (sleep)", each
// with its program's name, then the advice to end them and the command that
// does: "; end it (\"kill 3902\")". The names are the programs' own: the
// refusal that says them escapes its whole line (ZELK_SayStartRefusal).
std::string ZELK_HoldingProcessesText(const std::vector<pid_t>& pids);

// What a refused start says when the claim is held by processes that are
// not a Kestrin service (`running.holders` named): which they are, by
// process id and program name, and the `kill` of all of them that frees it.
std::string ZELK_ClaimHeldByAnotherProgram(const ZELK_RunningService& running);
