// Child processes and temporary folders of the test fixtures.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kestrin::testsupport {

// The folder of this run of the test program, "kt.<pid>" below
// $TMPDIR (or /tmp). The processes the run starts, and those they start in
// turn, end with the program however it ends (a kill at its time-out
// included), and the folder goes then; folders left by runs that ended
// before are removed as it is made. $TMPDIR itself when it cannot be made.
const std::string& RunFolder();

// A new folder "<prefix>XXXXXX" in the run's folder, 0700 as mkdtemp makes
// it; empty when it cannot be made. A test that ends early leaves it to the
// run folder's keeper.
std::string NewRunFolder(const std::string& prefix);

// The user's settings file in `configHome` ("<configHome>/kestrin/
// settings.plist"), empty and private, with its folders, as the policy store
// makes it at its first read. A test environment plants it before the store
// reads: a store that made it itself would read its own write again a second
// later on its watch thread, maybe while a test forks, and the sanitizer's
// allocator, which a fork does not lock, could then be held in the child by a
// thread the child does not have.
bool PlantUserSettings(const std::string& configHome);

// A NewRunFolder, removed with everything in it by the destructor.
class TempFolder {
public:
    explicit TempFolder(const char* prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The session bus address of a program the tests start. Where a display has
// no session bus, the D-Bus library forks a helper to start one whenever Qt
// asks the bus whether there is a system tray; a fork from a threaded program
// built with the address sanitizer can hang in the child for good on a lock
// the sanitizer's runtime held in another thread, and the program with it.
// No bus answers at this address, as on a display without one, and a
// developer's own session bus (and its tray) stays out of the tests.
inline constexpr char kNoSessionBus[] = "unix:path=/dev/null/no-session-bus";

// Has the run's keeper remove the system account `name`, a "user" or a
// "group", once the program has ended, however it ended (a kill at its
// time-out included), as it ends the run's processes. Told before the
// account is made; a test that ends in order removes it itself.
void RemoveAccountWithRun(const std::string& kind, const std::string& name);

// Makes the folders "run", "data", "config" and "state" in `home` and points
// this process's environment at them, with no display, no session bus and Qt off screen, so
// that a KestrinClient started from here runs headless and finds nothing of
// the user's. False when a folder could not be made.
bool UseHeadlessHome(const std::string& home);

// The time a test has left for its waits. ctest ends a test after its
// TIMEOUT, which kestrin_add_test hands it as KESTRIN_TEST_TIMEOUT (120 s
// where that is unset); `margin` of it stays for the fixture's start and end.
// A wait given Left() ends before ctest's kill, and its assertion then names
// what it waited for.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds margin = std::chrono::seconds(30));
    // `most`, or what is left when that is less; at least a second.
    std::chrono::seconds Left(std::chrono::seconds most) const;

private:
    std::chrono::steady_clock::time_point m_end;
};

// Polls `condition` until it holds; false when `limit` passed first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60));

// The whole content of a file; empty when it cannot be read.
std::string ReadText(const std::string& path);

// The state letter of process `pid` as the kernel shows it ('R', 'S', 'T'
// once a SIGSTOP has taken hold, 'Z' ended but not reaped); '?' once it is
// gone.
char ProcessState(pid_t pid);

// A running process and its parent, as a look at /proc found them.
struct FoundProcess {
    pid_t pid;
    pid_t parent;
};

// The running processes of `program` (a path) whose environment holds
// `variable` ("NAME=value"): the services a test's client programs started
// among them, which are no children of the test; not a process that one of
// them made (the leak checker's tracer at a process's exit). A process's
// parent is read before its program and environment, so that one which ends
// meanwhile is left out, not listed without its parent.
std::vector<FoundProcess> ProcessesWithParentsOf(const std::string& program, const std::string& variable);

// The process ids of ProcessesWithParentsOf.
std::vector<pid_t> ProcessesOf(const std::string& program, const std::string& variable);

// Runs a program to its end with extra environment variables; its standard
// output goes to `output` when given. Returns its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               std::string* output = nullptr);

// A program left running; its standard output is readable line by line.
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
    // One line of its output without the line end; false at its end or after `seconds`.
    bool ReadLine(std::string& line, int seconds);
    // Ends it by its process id and waits for it.
    void Stop();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_buffer;
};

// An exclusive flock on a file that every test run on the machine finds at
// the same path, for a device or a path they all share; held until destroyed.
class MachineLock {
public:
    MachineLock() = default;
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

    // Waits until no other process holds the lock at `path`, then holds it;
    // false (with `error`) when the file cannot be opened.
    bool Take(const std::string& path, std::string& error);
    void Release();

private:
    int m_fd = -1;
};

// A busy machine for what this thread starts while the object lives: the
// thread and the programs it starts are held to (at most) two of the cores it
// may use, beside `programs` processes that keep those cores busy. The
// thread's cores come back and the busy processes end with the object.
class BusyCores {
public:
    explicit BusyCores(int programs);
    ~BusyCores();
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    cpu_set_t m_cores {};
    bool m_pinned = false;
    std::vector<pid_t> m_busy;
};

// A system log of the test's own: a reader of the socket at /dev/log in a
// mount namespace whose /dev is a folder of everyday device nodes and that
// socket, a datagram socket or, with `stream`, a stream socket whose lines
// end with a NUL or a line end (as some log daemons read). Each line it reads
// is appended to `lines`; while the file `slowly` is there it takes a line
// every 5 ms, as a flooded log daemon does. False when it could not be
// started; `inside` is then the command that runs a program in the
// namespace, beside the log ("nsenter ... --").
bool StartSystemLog(ChildProcess& log, const std::string& folder, const std::string& lines, const std::string& slowly,
                    std::vector<std::string>* inside, bool stream = false);

// A self-signed P-256 identity for "localhost" and 127.0.0.1, made by openssl
// in `folder`: "key.pem", "cert.pem" and "id.p12" (empty password). True when made.
bool MakeLocalhostIdentity(const std::string& folder);

// A self-signed identity made by openssl: "<base>.key" and "<base>.pem"
// (PEM), "<base>.der" (the certificate) and "<base>.p12" (password
// "secret"), with a key of `key` (as openssl req's -newkey takes it),
// `subject`, the key usages `usage` (none when empty) and `friendly` as the
// PKCS#12 name (none when empty). True when made.
bool MakeTestIdentity(const std::string& base, const std::string& key, const std::string& subject,
                      const std::string& usage, const std::string& friendly = "");

// A port that could be bound a moment ago, over TCP and UDP, on each of
// `addresses` (numeric; "0.0.0.0" or "::" for every address of a family),
// -1 when none was found: a port judged on the addresses the test then
// binds, since another user's program may hold it on one the test did not
// ask about (127.0.0.2, say). By default the loopback addresses a local
// server binds, [::1] left out where the system lacks it.
int FreeLoopbackPort(const std::vector<std::string>& addresses = {"127.0.0.1", "::1"});

}  // namespace kestrin::testsupport
