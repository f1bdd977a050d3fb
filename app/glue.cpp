#include "glue.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "qevcrypto.h"
#include "refusal.h"
#include "settingsfile.h"
#include "zelk_class.h"
#include "zelk_headless.h"
#include "zelk_keychain_client.h"
#include "zelk_loader.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_psesvc.h"
#include "zelk_resloader.h"
#include "zelk_running_service.h"
#include "zelk_strings.h"
#include "zelk_sync.h"
#include "zelk_syslog.h"
#include "zelk_trace.h"

ZELK_POLICY_CLIENT_BINDING();
ZELK_KEYCHAIN_CLIENT_BINDING();

namespace kestrin::app {
namespace {

API_COMMON* s_resloader = nullptr;
CLoadAPI s_loadResloader(ZELK_RESLOADER_MODULE, ZELK_RESLOADER_API, &s_resloader);

std::atomic<int> s_TraceLevel {0};
QEV_SET_TRACE_LEVEL_FN s_setTraceLevel = nullptr;
ZELK_IPolicy* s_pPolTrace = nullptr;

// The log priority of a trace level: errors, details, and the rest between.
int SyslogPriority(int level)
{
    switch (level) {
    case 1:
        return LOG_ERR;
    case 5:
        return LOG_DEBUG;
    default:
        return LOG_NOTICE;
    }
}

// The crypto library's trace lines go to standard error when that is a
// terminal, someone watching; otherwise (a desktop session, a service
// manager) to the system log, which never holds up the tracing thread.
int ZELKGLUE_Trace(int level, const char* module, const char*, const char* text)
{
    const char* name = module ? module : "";
    const char* line = text ? text : "";
    // Standard error stays a terminal or not for the life of the process:
    // asked once, not with a system call per line.
    static const bool toTerminal = isatty(STDERR_FILENO) != 0;
    if (toTerminal)
        std::fprintf(stderr, "%s %d %s\n", name, level, line);
    else
        ZELK_SyslogNoWait(LOG_USER | SyslogPriority(level), (std::string(name) + ": " + line).c_str());
    return s_TraceLevel;
}

void ApplyTraceLevel()
{
    s_TraceLevel = s_pPolTrace && s_pPolTrace->GetDWORD("Level") != 0 ? 5 : 0;
    if (s_setTraceLevel)
        s_setTraceLevel(s_TraceLevel);
}

// Re-applies the level when the configuration changes, and says a settings
// file that can no longer be read (or be trusted) as the start does.
class TraceCallback final : public ZELK::ISignal {
public:
    virtual ~TraceCallback() = default;
    void Signal() override
    {
        ApplyTraceLevel();
        SayNewlyUnreadableSettings();
    }
};
TraceCallback s_traceCallback;

// The folder of the libraries, named when one of them cannot be loaded.
char s_libraryFolder[ZELK_MAX_PATH];

std::mutex s_resMutex;
IResourceManager* s_pResMgr = nullptr;
std::atomic<bool> s_headless {false};
std::atomic<bool> s_givesWay {false};

struct Image {
    unsigned code;
    const char* name;
};

const Image s_images[] = {
    {256, "encryption_only_mode_off_32x32.png"},
    {257, "encryption_only_mode_on_32x32.png"},
    {512, "kerberos_disabled.png"},
    {513, "kerberos.png"},
    {768, "cert_32.png"},
    {769, "cert_32.png"},
    {1024, "kestrin_no_cert_32.png"},
    {1025, "kestrin_cert_32.png"},
    {1040, "localhost_no_cert_32x32.png"},
    {1041, "localhost_cert_32x32.png"},
    {1280, "webadapter_no_cert_32x32.png"},
    {1281, "webadapter_cert_32x32.png"},
};

SerialQueue* Queue()
{
    static SerialQueue* queue = new SerialQueue("kvc.ui");
    return queue;
}

}  // namespace

QString ZELKGLUE_GetText(const char* key)
{
    if (key == nullptr)
        return QString();
    std::lock_guard<std::mutex> lock(s_resMutex);
    const char* text = s_pResMgr ? s_pResMgr->Get(key) : nullptr;
    return text ? QString::fromUtf8(text) : QString();
}

void ZELKGLUE_LoadResources()
{
    auto* table = ZELK_ApiCast<ZELK_RESLOADER_FKTS>(s_resloader);
    IResourceManager* manager = nullptr;
    if (table && SUCCEEDED(table->GetResourceManager(L"zelkgui", &manager)) && manager) {
        ZELKGLUE_SetResourceManager(manager);
        manager->Release();
    }
}

void ZELKGLUE_SetResourceManager(IResourceManager* manager)
{
    if (manager)
        manager->AddRef();
    IResourceManager* old;
    {
        std::lock_guard<std::mutex> lock(s_resMutex);
        old = s_pResMgr;
        s_pResMgr = manager;
    }
    if (old)
        old->Release();
}

QIcon ZELKGLUE_GetNamedImage(const char* name)
{
    // The pictures are kept as SVG under the names the windows use, so that
    // they stay sharp at any scale.
    QString path = QStringLiteral(":/images/") + QString::fromLatin1(name);
    path.replace(QStringLiteral(".png"), QStringLiteral(".svg"));
    if (!QFile::exists(path))
        return QIcon();
    return QIcon(path);
}

QIcon ZELKGLUE_GetImage(ZELK::PSESVC::IGUIItem_Icon code)
{
    for (const Image& image : s_images)
        if (image.code == code)
            return ZELKGLUE_GetNamedImage(image.name);
    return QIcon();
}

SerialQueue* ZELKGLUE_GetDispatchQueue()
{
    return Queue();
}

void ZELKGLUE_Dispatch(std::function<void()> block)
{
    Queue()->Async(std::move(block));
}

void ZELKGLUE_DispatchAndWait(const std::function<void()>& block)
{
    if (Queue()->IsCurrent()) {
        block();
        return;
    }
    ZELK::Event ran;
    Queue()->Async([&block, &ran] {
        block();
        ran.Signal();
    });
    ran.Wait(-1);
}

void ZELKGLUE_GiveWay()
{
    s_givesWay = true;
}

void ZELKGLUE_CleanupKeyChain()
{
    if (s_givesWay) {
        SECTRACE_WriteLn(nullptr, 2, "KestrinClient: gives way; its identities stay for the service that follows");
        return;
    }
    // The identities belong to the service that holds the key store's claim.
    // This one took it at its start; another holds it only where the user
    // data folder was put in place of the one this service claimed, and
    // what that service enrolled there stays.
    ZELK_RunningService running;
    if (ZELK_FindRunningService(&running) == S_OK && running.pid != getpid()) {
        SECTRACE_FormatLn(nullptr, 2,
                          "KestrinClient: the key store is the service's of process %d; its identities stay",
                          static_cast<int>(running.pid));
        return;
    }
    KeyChainDeleteAllQEVSSO();
}

void ZELKGLUE_SetHeadless(bool headless)
{
    s_headless = headless;
}

bool ZELKGLUE_IsHeadless()
{
    return s_headless;
}

bool ZELKGLUE_WantsHeadless(int argc, char** argv, const std::function<const char*(const char*)>& getenv)
{
    for (int i = 1; i < argc; ++i)
        if (ZELK_IsHeadlessOption(argv[i]))
            return true;
    return !ZELK_NamesDisplay(getenv);
}

bool ZELKGLUE_Initialize()
{
    const char* own = ZELK_FindOwnModuleDir();
    if (own == nullptr) {
        SayRefused("its own program file cannot be found (/proc/self/exe); start it by its "
                   "path in Kestrin's bin folder");
        return false;
    }
    char root[ZELK_MAX_PATH];
    std::snprintf(root, sizeof root, "%s", own);
    PathAppendA(root, "../lib");
    // The same folder without "..", as the user would look for it.
    char* shown = s_libraryFolder;
    std::snprintf(shown, sizeof s_libraryFolder, "%s", own);
    PathRemoveFileSpecA(shown);
    PathAppendA(shown, "lib");
    if (FAILED(ZELK_SetInstallationRoot(root))) {
        SayRefused("out of memory at the start; close other programs and start it again");
        return false;
    }

    struct stat folder {};
    if (stat(shown, &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        SayRefused("its library folder %s is missing; install Kestrin again, with its lib folder "
                   "beside its bin folder",
                   shown);
        return false;
    }
    void* library = nullptr;
    if (FAILED(ZELK_LoadLibrary("qevcrypto", &library)) || library == nullptr) {
        const char* reason = dlerror();
        SayRefused("the crypto library cannot be loaded from %s (%s); install Kestrin again", shown,
                   reason ? reason : "not found");
        return false;
    }
    auto registerCallback = reinterpret_cast<QEV_REGISTER_TRACE_CALLBACK_FN>(
        ZELK_GetProcAddress(library, "Qevcryptolib_RegisterTraceCallback"));
    s_setTraceLevel =
        reinterpret_cast<QEV_SET_TRACE_LEVEL_FN>(ZELK_GetProcAddress(library, "Qevcryptolib_SetTraceLevel"));
    if (registerCallback == nullptr || s_setTraceLevel == nullptr) {
        SayRefused("the crypto library in %s is not Kestrin's (it lacks its trace functions); install "
                   "Kestrin again",
                   shown);
        return false;
    }
    s_setTraceLevel(0);
    registerCallback(0, &ZELKGLUE_Trace);

    if (FAILED(ZELK_Initialize())) {
        SayRefused("the crypto library in %s cannot be started; install Kestrin again", shown);
        return false;
    }
    if (SUCCEEDED(ZELK_PolOpen("trace", &s_pPolTrace)) && s_pPolTrace) {
        ApplyTraceLevel();
        s_pPolTrace->RegisterCallback(&s_traceCallback);
    }
    SayUnreadableSettings(NewlyUnreadableSettings());
    return true;
}

HRESULT ZELKGLUE_Run(int argc, char** argv)
{
    ZELK::PSESVC::IPSESVC* service = nullptr;
    HRESULT created = ZELK_CreateObject("zelk", "zelk", IID_IPSESVC, reinterpret_cast<void**>(&service));
    if (service == nullptr) {
        SECTRACE_WriteLn(nullptr, 1, "ZELK Service can not be started ...");
        SayRefused("the service module (libzelk.so in %s) cannot be loaded (error 0x%08x); install "
                   "Kestrin again",
                   s_libraryFolder, static_cast<unsigned>(FAILED(created) ? created : E_FAIL));
        return -1;
    }
    // The service deletes the system's own identities once it holds the
    // claim of the user's key store: a second instance must leave the first
    // one's alone.
    HRESULT hr = service->Run(const_cast<const char**>(argv), argc);
    service->Release();
    return hr;
}

HRESULT ZELKGLUE_Finalize()
{
    if (s_pPolTrace) {
        s_pPolTrace->RegisterCallback(nullptr);
        s_pPolTrace->Release();
        s_pPolTrace = nullptr;
    }
    return ZELK_Finalize();
}

}  // namespace kestrin::app
