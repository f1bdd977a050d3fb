// The local API's facade over the real token manager and enrolment-profile
// tokens, with a scripted enrolment client: origins, profile selection,
// enrolment contexts and their expiry, deferred login and logout, the
// profile list, the browser monitors and the control requests.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../core/task_manager.h"
#include "../model/model_clients.h"
#include "fakes/fake_dialog.h"
#include "qev_attributes.h"
#include "test_process.h"
#include "token_fixture.h"
#include "tokens/token_kv.h"
#include "tokens/token_manager.h"
#include "webadapter/api_handler.h"
#include "webadapter/kvc_api_facade_impl.h"
#include "zelk_json.h"
#include "zelk_module.h"
#include "zelk_policy_client.h"
#include "zelk_strings.h"

namespace kestrin::webadapter::test {
namespace {

using kestrin::service::test::Dialogs;
using kestrin::service::test::WaitFor;
using ZELK::PSESVC::CKVCAPIFacade;
using ZELK::PSESVC::CKVCAPIFacadeImpl;
using ZELK::PSESVC::CTaskManager;
using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_KV;
using ZELK::PSESVC::CTokenMgr;
using ZELK::PSESVC::ProfileTokenCreator;

constexpr const char* kOrigin = "https://enrol.test:8443";
constexpr const char* kOther = "https://other.test:8443";

// What the scripted enrolment clients did, one line per call, and what they
// answer.
struct Script {
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Log()
    {
        static std::vector<std::string> log;
        return log;
    }
    static void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(Lock());
        Log().push_back(line);
    }
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(Lock());
        std::vector<std::string> log;
        log.swap(Log());
        return log;
    }
    static inline std::atomic<HRESULT> importResult {S_OK};
    static inline std::atomic<int> live {0};
    // While set, CreateKey waits until it is cleared or the client cancelled.
    static inline std::atomic<bool> holdKey {false};
};

class ScriptedKestrin : public IKestrin, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(ScriptedKestrin)
    ZELK_INTMAP_ENTRY(IKestrin)
    ZELK_END_INTMAP()

    ScriptedKestrin() { ++Script::live; }
    ~ScriptedKestrin() override { --Script::live; }

    HRESULT SetPolicy(ZELK_IPolicy*) override { return S_OK; }
    HRESULT SetASC(ASC*) override { return S_OK; }
    HRESULT Get_Token(OctetString**, OctetString**, OctetString**, OctetString**) override
    {
        Script::Add("Get_Token");
        return E_FAIL;
    }
    HRESULT Send_Init(const wchar_t*) override { return E_NOTIMPL; }
    HRESULT Send_Auth(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT Send_Auth_SPNEGO(const char*) override { return E_NOTIMPL; }
    HRESULT Send_ServerPin() override { return E_NOTIMPL; }
    HRESULT Send_NewPin(const wchar_t*) override { return E_NOTIMPL; }
    HRESULT Send_DeleteSession(int) override { return S_OK; }
    HRESULT Send_NextCode(const wchar_t*) override { return E_NOTIMPL; }
    HRESULT Send_PKCS10() override { return E_NOTIMPL; }
    const wchar_t* GetString(unsigned) override { return L""; }
    QM_CLIENT_STATE GetState() override { return static_cast<QM_CLIENT_STATE>(0); }
    unsigned GetType() override { return 0; }
    HRESULT GetPinFormatInfo(int*, int*, signed char*) override { return E_NOTIMPL; }
    HRESULT SetKey(const KeyPair*) override { return E_NOTIMPL; }
    HRESULT CreateKey(unsigned long) override
    {
        Script::Add("CreateKey");
        while (Script::holdKey && !m_cancelled)
            usleep(1000);
        return m_cancelled ? ZELK_RC(0x80000007) : S_OK;
    }
    HRESULT GetPKCS10(OctetString** request) override
    {
        static unsigned char bytes[] = {0x30, 0x03, 0x02, 0x01, 0x07};
        const SEC_TYPE_TABLE* octets = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
        OctetString view {sizeof bytes, bytes};
        void* copy = nullptr;
        HRESULT hr = octets->copy(&view, &copy);
        *request = static_cast<OctetString*>(copy);
        return hr;
    }
    HRESULT CreatePKCS10(const char* subject, const char*) override
    {
        Script::Add(std::string("CreatePKCS10 ") + subject);
        return m_cancelled ? ZELK_RC(0x80000007) : S_OK;
    }
    HRESULT ImportPKCS7(const OctetString* reply) override
    {
        Script::Add("ImportPKCS7 " + std::string(reinterpret_cast<const char*>(reply->data), reply->length));
        return m_cancelled ? ZELK_RC(0x80000007) : Script::importResult.load();
    }
    HRESULT SetSPNegoCB(IKestrin_SPNegoCB*) override { return S_OK; }
    HRESULT SetCertNameRequest(const char*) override { return S_OK; }
    HRESULT GetInputObjects(unsigned long, IKestrinInputField**) override { return E_NOTIMPL; }
    HRESULT Send_Auth() override { return E_NOTIMPL; }
    HRESULT Cancel() override
    {
        Script::Add("Cancel");
        m_cancelled = true;
        return S_OK;
    }
    HRESULT SetClientConfig(IJsonObject*) override
    {
        Script::Add("SetClientConfig");
        return S_OK;
    }
    HRESULT GetProtocolVersion() override { return 3; }
    HRESULT SetClientCertTemplate(const unsigned char*, unsigned long) override { return S_OK; }

private:
    std::atomic<bool> m_cancelled {false};
};

CZELK_CLASS s_client(ZELK_KESTRIN_MODULE, ZELK_KESTRIN_CLASS, &CFactoryImpl<ScriptedKestrin>::New);

API_COMMON* s_json = nullptr;
CLoadAPI s_loadJson("zelkbase", JSONAPI_NAME, &s_json);

class Json {
public:
    Json() { ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json)->json_create(&m_object); }
    explicit Json(const std::string& text)
    {
        OctetString data {text.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(text.data()))};
        ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json)->json_parse(&data, &m_object);
    }
    IJsonObject* get() const { return m_object; }
    std::string Text() const
    {
        AuxPtr<OctetString> dump;
        if (m_object == nullptr || FAILED(m_object->Dump(&dump)) || !dump)
            return {};
        // The writer's layout (line breaks, blanks around colons) left out.
        std::string text;
        for (size_t i = 0; i < dump->length; ++i)
            if (dump->data[i] != '\n')
                text += static_cast<char>(dump->data[i]);
        for (size_t at = text.find("\" : "); at != std::string::npos; at = text.find("\" : ", at))
            text.replace(at, 4, "\":");
        return text;
    }
    std::string Str(const char* name) const
    {
        const char* v = m_object->getMemberStringValueStatic(name);
        return v ? v : "";
    }

private:
    AuxRefPtr<IJsonObject> m_object;
};

std::string Owned(char* text)
{
    std::string s = text ? text : "";
    sec_free(text);
    return s;
}

std::vector<std::string> Entries(char* list)
{
    std::vector<std::string> out;
    for (const char* p = list; p != nullptr && *p != 0; p += std::strlen(p) + 1)
        out.emplace_back(p);
    sec_free(list);
    return out;
}

uint64_t s_startTimeShift = 0;

uint64_t ShiftedStartTime(uint32_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    return s_startTimeShift + (access(path.c_str(), F_OK) == 0 ? 1 : 0);
}

class FacadeTest : public tokens::test::TokenTest {
protected:
    void SetUp() override
    {
        TokenTest::SetUp();
        Dialogs::Reset();
        Script::Take();
        Script::importResult = S_OK;
        Script::holdKey = false;
        s_startTimeShift = 0;
        WritePlist("{'profiles': {"
                   " 'webone': {'PseType': 'webadapter', 'enrollURL0': 'https://enrol.test:8443/kvc?profile=web1'},"
                   " 'webtwo': {'PseType': 'webadapter', 'enrollURL0': 'https://*.other.test/x?profile=w2',"
                   "            'enrollURL1': ' https://enrol.test:8443/y?profile=Shared '},"
                   " 'plain': {'enrollURL0': 'https://enrol.test:8443/p?profile=plain'},"
                   " 'second': {'enrollURL0': 'https://other.test:8443/p?profile=second'}},"
                   " 'written': {'round': 1}}");
        WaitForPolicy("written", "round", 1);
        CTokenMgr::SetProfileTokenCreator(static_cast<ProfileTokenCreator>(&CToken_KV::New));
        ASSERT_EQ(CSingletonFactoryImpl<CTokenMgr>::New(&m_manager), S_OK);
        for (const char* name : {"webone", "webtwo", "plain", "second"}) {
            std::string uri = std::string("toksw:mem://kestrin/") + name;
            auto* slot = new qevtest::FakeSlot(uri);
            qevtest::FakeToken* token = tokens::test::NewToken(uri, {});
            slot->SetToken(token);
            token->Release();
            ASSERT_EQ(m_manager->CardInsert(slot, false), S_OK) << name;
            m_slots.push_back(slot);
        }
        ASSERT_EQ(ZELK_CreateObject("zelk", ZELK::PSESVC::KVC_API_FACADE_CLASS, IID_CKVCAPIFacade,
                                    reinterpret_cast<void**>(&m_facade)),
                  S_OK);
        facade = static_cast<CKVCAPIFacadeImpl*>(static_cast<CKVCAPIFacade*>(m_facade));
    }
    void TearDown() override
    {
        CKVCAPIFacadeImpl::SetStartTimeReader(nullptr);
        m_facade.Free();
        facade = nullptr;
        for (qevtest::FakeSlot* slot : m_slots) {
            m_manager->CardRemove(slot);
            slot->Release();
        }
        m_slots.clear();
        m_manager->Release();
        CTokenMgr::SetProfileTokenCreator(nullptr);
        TokenTest::TearDown();
        if (m_browser > 0) {
            kill(m_browser, SIGKILL);
            waitpid(m_browser, nullptr, 0);
        }
    }

    std::string Open(const char* origin = kOrigin, const char* id = "web1", uint32_t pid = 0, bool monitor = false)
    {
        Json config(monitor ? "{\"browserMonitor\": true}" : "{}");
        Json answer;
        EXPECT_EQ(facade->createContext(origin, id, config.get(), pid, answer.get()), 200);
        return answer.Str("uid");
    }

    std::string ProfileOf(const char* origin, const char* id)
    {
        CToken_KV* token = facade->getToken(origin, id);
        return token ? token->GetProfileName() : "";
    }

    CTokenMgr* m_manager = nullptr;
    std::vector<qevtest::FakeSlot*> m_slots;
    AuxRefPtr<CKVCAPIFacade> m_facade;
    CKVCAPIFacadeImpl* facade = nullptr;
    pid_t m_browser = -1;
};

TEST_F(FacadeTest, OriginsAreTheWebAdapterProfilesEnrolAddresses)
{
    EXPECT_EQ(
        Entries([&] {
            char* list = nullptr;
            EXPECT_EQ(facade->getOriginList(&list), S_OK);
            return list;
        }()),
        (std::vector<std::string> {"https://enrol.test:8443", "https://*.other.test", "https://enrol.test:8443"}));
    struct Case {
        const char* origin;
        bool accepted;
        const char* allowed;
    } cases[] = {
        {"https://enrol.test:8443", true, "https://enrol.test:8443"},
        {"https://ENROL.Test:8443", true, "https://ENROL.Test:8443"},
        {"https://enrol.test:8443/page/x.html?y=1", true, "https://enrol.test:8443"},
        {"https://enrol.test:8444", false, nullptr},
        {"https://enrol.test", false, nullptr},
        {"http://enrol.test:8443", false, nullptr},
        {"HTTPS://enrol.test:8443", false, nullptr},
        {"https://a.other.test", true, "https://a.other.test"},
        {"https://b.a.other.test", false, nullptr},
        {"https://other.test", false, nullptr},
        {"https://enrol.test:8443@evil.test", false, nullptr},
        {"https://evil.test/@enrol.test:8443", false, nullptr},
        {"", false, nullptr},
        {nullptr, false, nullptr},
    };
    for (const Case& c : cases) {
        char* allowed = nullptr;
        EXPECT_EQ(facade->checkOrigin(c.origin, &allowed), c.accepted) << (c.origin ? c.origin : "NULL");
        EXPECT_EQ(Owned(allowed), c.allowed ? c.allowed : "") << (c.origin ? c.origin : "NULL");
    }
}

TEST_F(FacadeTest, ProfileIdSelectsTheProfileOnlyWithinItsOrigin)
{
    struct Case {
        const char* origin;
        const char* id;
        const char* profile;
    } cases[] = {
        {kOrigin, "web1", "webone"},
        {kOrigin, "WEB1", "webone"},
        {"https://ENROL.test:8443", "web1", "webone"},
        {kOrigin, "shared", "webtwo"},
        {"https://x.other.test", "w2", "webtwo"},
        {kOrigin, "w2", ""},
        // A profile name stands for the id only where the profile enrols.
        {kOrigin, "webone", "webone"},
        {kOrigin, "plain", "plain"},
        {kOther, "webone", ""},
        {kOther, "plain", ""},
        {kOther, "second", "second"},
        {kOrigin, "second", ""},
        {kOrigin, "nobody", ""},
        {kOrigin, "", ""},
        {kOrigin, nullptr, ""},
        {nullptr, "web1", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProfileOf(c.origin, c.id), c.profile)
            << (c.origin ? c.origin : "NULL") << " " << (c.id ? c.id : "NULL");
    Json answer;
    EXPECT_EQ(facade->status(kOther, "webone", answer.get()), 404);
    EXPECT_EQ(facade->login(kOther, "webone", answer.get()), 404);
    EXPECT_EQ(answer.Text(), "{}");
}

// The origins and ids are read once per change of the profiles: a change of a
// profile's addresses counts from its change notice on, as do a profile
// token's removal and a change another process makes.
TEST_F(FacadeTest, WithdrawnOriginIsRefusedFromTheChangeOn)
{
    auto accepted = [&](const char* origin) {
        char* allowed = nullptr;
        const bool ok = facade->checkOrigin(origin, &allowed);
        sec_free(allowed);
        return ok;
    };
    ASSERT_TRUE(accepted("https://a.other.test"));
    ASSERT_EQ(ProfileOf("https://x.other.test", "w2"), "webtwo");
    ASSERT_FALSE(accepted("https://new.test"));

    ZELK_IPolicy* profile = nullptr;
    ASSERT_EQ(ZELK_PolOpen("profiles/webtwo", &profile), S_OK);
    ASSERT_GE(profile->SetString("enrollURL0", "https://new.test/x?profile=w2"), 0);
    profile->Release();
    EXPECT_FALSE(accepted("https://a.other.test"));
    EXPECT_EQ(ProfileOf("https://x.other.test", "w2"), "");
    EXPECT_TRUE(accepted("https://new.test"));
    EXPECT_EQ(ProfileOf("https://new.test", "w2"), "webtwo");

    ASSERT_EQ(ProfileOf(kOrigin, "web1"), "webone");
    m_manager->CardRemove(m_slots[0]);
    EXPECT_EQ(ProfileOf(kOrigin, "web1"), "");
    EXPECT_EQ(ProfileOf(kOrigin, "webone"), "");
    // The other web-adapter profile's second address still allows the origin.
    EXPECT_TRUE(accepted(kOrigin));

    WritePlist("{'profiles': {"
               " 'webtwo': {'PseType': 'webadapter', 'enrollURL0': 'https://new.test/x?profile=w2'}},"
               " 'written': {'round': 2}}");
    EXPECT_TRUE(WaitFor([&] { return !accepted(kOrigin); }));
    EXPECT_TRUE(accepted("https://new.test"));
}

TEST_F(FacadeTest, ContextMakesRequestsUntilCancelled)
{
    const std::string uid = Open();
    ASSERT_EQ(uid.size(), 32u);
    EXPECT_EQ(uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    EXPECT_NE(Open(), uid);
    Json answer;
    EXPECT_EQ(facade->createPKCS10(kOrigin, "web1", uid.c_str(), "MAA=", "MAA=", answer.get()), 200);
    EXPECT_EQ(answer.Text(), "{\"profileid\":\"web1\",\"uid\":\"" + uid + "\",\"pkcs10\":\"MAMCAQc=\"}");
    Json again;
    EXPECT_EQ(facade->createPKCS10(kOrigin, "web1", uid.c_str(), "MAA=", "MAA=", again.get()), 200);

    struct Case {
        const char* what;
        const char* origin;
        const char* id;
        const char* uid;
        int status;
        int import;  // the profile is selected before the context is checked
    } cases[] = {
        {"other origin", kOther, "web1", uid.c_str(), 403, 404},
        {"other profile id", kOrigin, "shared", uid.c_str(), 403, 403},
        {"id in other case", kOrigin, "WEB1", uid.c_str(), 403, 403},
        {"unknown uid", kOrigin, "web1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 404, 404},
        {"uid in other case", kOrigin, "web1", "x", 404, 404},
        {"no uid", kOrigin, "web1", nullptr, 404, 404},
        {"empty uid", kOrigin, "web1", "", 404, 404},
    };
    for (const Case& c : cases) {
        Json a;
        EXPECT_EQ(facade->createPKCS10(c.origin, c.id, c.uid, "MAA=", "MAA=", a.get()), c.status) << c.what;
        EXPECT_EQ(facade->cancelContext(c.origin, c.id, c.uid, a.get()), c.status) << c.what;
        EXPECT_EQ(facade->importP7(c.origin, c.id, c.uid, "cDc=", a.get()), c.import) << c.what;
        EXPECT_EQ(a.Text(), "{}") << c.what;
    }
    EXPECT_EQ(facade->createPKCS10(kOrigin, "web1", uid.c_str(), nullptr, "MAA=", answer.get()), 500);
    Json cancelled;
    EXPECT_EQ(facade->cancelContext(kOrigin, "web1", uid.c_str(), cancelled.get()), 200);
    EXPECT_EQ(cancelled.Text(), "{\"profileid\":\"web1\",\"uid\":\"" + uid + "\"}");
    EXPECT_EQ(facade->createPKCS10(kOrigin, "web1", uid.c_str(), "MAA=", "MAA=", answer.get()), 404);
    std::vector<std::string> log = Script::Take();
    EXPECT_EQ(std::count(log.begin(), log.end(), "Cancel"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "SetClientConfig"), 2);
}

TEST_F(FacadeTest, ImportHandsTheClientToTheTokenOnlyWhenItSucceeded)
{
    struct Case {
        const char* what;
        const char* pkcs7;
        HRESULT import;
        int status;
        std::vector<std::string> log;
    } cases[] = {
        {"not Base64", "%%%", S_OK, 500, {"Cancel"}},
        {"missing", nullptr, S_OK, 500, {"Cancel"}},
        {"refused", "cDc=", ZELK_RC(0x84E40010), 500, {"ImportPKCS7 p7", "Cancel"}},
        {"accepted", "cDc=", S_OK, 200, {"ImportPKCS7 p7", "Get_Token"}},
    };
    for (const Case& c : cases) {
        const std::string uid = Open();
        Script::Take();
        Script::importResult = c.import;
        Json answer;
        EXPECT_EQ(facade->importP7(kOrigin, "web1", uid.c_str(), c.pkcs7, answer.get()), c.status) << c.what;
        EXPECT_EQ(Script::Take(), c.log) << c.what;
        Json next;
        // A failed import leaves the context without its client; a good one
        // removes it.
        EXPECT_EQ(facade->createPKCS10(kOrigin, "web1", uid.c_str(), "MAA=", "MAA=", next.get()),
                  c.status == 200 ? 404 : 500)
            << c.what;
        if (c.status == 200) {
            EXPECT_EQ(answer.Text(), "{\"profileid\":\"web1\",\"status\":\"SUCCESS\"}");
        }
    }
}

TEST_F(FacadeTest, ExpiryRemovesOnlyTheContextsStillOpen)
{
    const std::string first = Open();
    const std::string second = Open();
    Json answer;
    ASSERT_EQ(facade->cancelContext(kOrigin, "web1", second.c_str(), answer.get()), 200);
    AuxRefPtr<CTaskManager> tasks;
    ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&tasks), S_OK);
    tasks->ExecuteNamedTask(CKVCAPIFacadeImpl::HOUSEKEEP_TASK);
    EXPECT_TRUE(WaitFor([&] {
        Json a;
        return facade->createPKCS10(kOrigin, "web1", first.c_str(), "MAA=", "MAA=", a.get()) == 404;
    }));
    EXPECT_TRUE(WaitFor([] { return Script::live.load() == 0; }));
}

TEST_F(FacadeTest, AtMostSixtyFourContextsAreOpen)
{
    std::vector<std::string> uids;
    for (size_t i = 0; i < CKVCAPIFacadeImpl::kMaxContexts; ++i)
        uids.push_back(Open());
    Json config("{}");
    Json answer;
    EXPECT_EQ(facade->createContext(kOrigin, "web1", config.get(), 0, answer.get()), 500);
    EXPECT_EQ(answer.Text(), "{}");
    ASSERT_EQ(facade->cancelContext(kOrigin, "web1", uids[0].c_str(), answer.get()), 200);
    EXPECT_EQ(Open().size(), 32u);
}

TEST_F(FacadeTest, RemovalDuringARequestCancelsItsClientWithoutWaiting)
{
    for (const char* removal : {"cancel", "expiry"}) {
        const std::string uid = Open();
        Script::holdKey = true;
        int status = 0;
        std::thread request([&] {
            Json a;
            status = facade->createPKCS10(kOrigin, "web1", uid.c_str(), "MAA=", "MAA=", a.get());
        });
        ASSERT_TRUE(WaitFor([] {
            std::lock_guard<std::mutex> lock(Script::Lock());
            return !Script::Log().empty() && Script::Log().back() == "CreateKey";
        })) << removal;
        Json answer;
        if (std::strcmp(removal, "cancel") == 0) {
            EXPECT_EQ(facade->cancelContext(kOrigin, "web1", uid.c_str(), answer.get()), 200);
        } else {
            AuxRefPtr<CTaskManager> tasks;
            ASSERT_EQ(CSingletonFactoryImpl<CTaskManager>::New(&tasks), S_OK);
            tasks->ExecuteNamedTask(CKVCAPIFacadeImpl::HOUSEKEEP_TASK);
        }
        request.join();
        Script::holdKey = false;
        EXPECT_EQ(status, 500) << removal;
        Script::Take();
    }
    EXPECT_TRUE(WaitFor([] { return Script::live.load() == 0; }));
}

TEST_F(FacadeTest, ProfileNamesLeaveOutWebAdapterProfiles)
{
    Json answer;
    EXPECT_EQ(facade->getProfileNames(answer.get()), 200);
    EXPECT_EQ(answer.Text(), "{\"profiles\":[\"plain\",\"second\"]}");
    Json cleared;
    EXPECT_EQ(facade->clearSChannelCache(cleared.get()), 200);
    EXPECT_EQ(cleared.Text(), "{\"status\":\"SUCCESS\"}");
}

TEST_F(FacadeTest, LoginAndLogoutAnswerAtOnceAndRunOnTheTaskThread)
{
    for (const char* op : {"login", "logout"}) {
        Json answer;
        const int status = std::strcmp(op, "login") == 0 ? facade->login(kOrigin, "WEB1", answer.get())
                                                         : facade->logout(kOrigin, "WEB1", answer.get());
        EXPECT_EQ(status, 200) << op;
        EXPECT_EQ(answer.Text(), "{\"profileid\":\"WEB1\",\"status\":\"SUCCESS\"}") << op;
    }
    Json state;
    EXPECT_EQ(facade->status(kOrigin, "web1", state.get()), 200);
    EXPECT_EQ(state.Text(), "{\"profileid\":\"web1\",\"status\":\"LOGGED_OUT\"}");
}

// The login runs later on the task thread: the status read at once is the
// one before it, whatever the login then does.
TEST_F(FacadeTest, StatusRightAfterLoginIsTheStateBeforeIt)
{
    for (const char* id : {"web1", "WEB1", "webone"}) {
        Json login;
        ASSERT_EQ(facade->login(kOrigin, id, login.get()), 200) << id;
        Json state;
        EXPECT_EQ(facade->status(kOrigin, id, state.get()), 200) << id;
        EXPECT_EQ(state.Text(), std::string("{\"profileid\":\"") + id + "\",\"status\":\"LOGGED_OUT\"}") << id;
    }
    Json other;
    EXPECT_EQ(facade->login(kOther, "web1", other.get()), 404);
    EXPECT_EQ(facade->status(kOther, "web1", other.get()), 404);
    EXPECT_EQ(other.Text(), "{}");
}

// Self-signed end-entity identities made by openssl: "encipher" whose key
// usage allows neither signatures nor non-repudiation, "nousage" without key
// usage.
struct ListIdentities {
    ListIdentities()
    {
        const std::string d = folder.path() + "/";
        tokens::test::WriteFile(d + "encipher.ext", "basicConstraints=CA:FALSE\nkeyUsage=keyEncipherment\n");
        tokens::test::WriteFile(d + "nousage.ext", "basicConstraints=CA:FALSE\n");
        for (const char* name : {"encipher", "nousage"}) {
            const std::string n = d + name;
            EXPECT_EQ(tokens::test::Shell("openssl req -new -newkey rsa:2048 -nodes -keyout " + n
                                          + ".key -subj '/CN=" + name + "' -out " + n + ".csr && openssl x509 -req -in "
                                          + n + ".csr -signkey " + n + ".key -days 2 -extfile " + n
                                          + ".ext -outform DER" + " -out " + n + ".der"),
                      0);
        }
    }
    // A token double holding the identity's certificate and key.
    void Add(qevtest::FakeToken* token, const std::string& name, const std::string& keyId) const
    {
        std::string der = tokens::test::ReadFile(folder.path() + "/" + name + ".der");
        void* certificate = nullptr;
        OctetString encoded {der.size(), reinterpret_cast<unsigned char*>(der.data())};
        ASSERT_EQ(qevtest::Type(SEC_TYPE_Certificate)->decode(&encoded, &certificate), S_OK);
        auto* object = new qevtest::FakeCertificateObject(static_cast<Certificate*>(certificate), keyId, name);
        static_cast<Certificate*>(certificate)->Release();
        EVP_PKEY* key = nullptr;
        if (FILE* f = std::fopen((folder.path() + "/" + name + ".key").c_str(), "r")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
        auto* privateKey = new qevtest::FakePrivateKeyObject(key, keyId, name);
        EVP_PKEY_free(key);
        privateKey->AddCertificate(object);
        token->AddObject(privateKey);
        token->AddObject(object);
        privateKey->Release();
        object->Release();
    }

    testsupport::TempFolder folder {"facadelist"};
};

// Certificates of a card and the profile tokens: sign-only mode ("sign" in
// "operation", with case) leaves out a certificate whose key usage allows
// neither signatures nor non-repudiation; a token without certificate has
// only its name.
TEST_F(FacadeTest, ProfileListOfCertificatesAndTokens)
{
    static const ListIdentities identities;
    auto* slot = new qevtest::FakeSlot("card reader 1");
    qevtest::FakeToken* token = tokens::test::NewToken("pkcs11:card", {{"user", "u1", true}});
    identities.Add(token, "encipher", "e1");
    identities.Add(token, "nousage", "n1");
    slot->SetToken(token);
    token->Release();
    ASSERT_EQ(m_manager->CardInsert(slot, false), S_OK);
    m_slots.push_back(slot);

    const std::string user =
        R"({"name":"card reader 1","subject":"CN=user, O=Token Test","issuer":"CN=ca authority, O=Token Test"},)";
    const std::string encipher = R"({"name":"card reader 1","subject":"CN=encipher","issuer":"CN=encipher"},)";
    const std::string nousage = R"({"name":"card reader 1","subject":"CN=nousage","issuer":"CN=nousage"},)";
    const std::string tokens = R"({"name":"toksw:mem:\/\/kestrin\/webone"},{"name":"toksw:mem:\/\/kestrin\/webtwo"},)"
                               R"({"name":"toksw:mem:\/\/kestrin\/plain"},{"name":"toksw:mem:\/\/kestrin\/second"})";
    const struct {
        const char* request;
        bool signOnly;
    } cases[] = {
        {"{}", false},
        {R"({"operation":"list"})", false},
        {R"({"operation":"SIGN"})", false},
        {R"({"operation":7})", false},
        {R"({"operation":"sign"})", true},
        {R"({"operation":"signature"})", true},
        {R"({"operation":"cosign"})", true},
    };
    for (const auto& c : cases) {
        Json request(c.request);
        Json answer;
        EXPECT_EQ(facade->transact(kOrigin, "kvc/getprofiles", request.get(), answer.get()), 200) << c.request;
        const std::string text = answer.Text();
        EXPECT_EQ(text.rfind(R"({"status":0,"profiles":[)", 0), 0u) << text;
        EXPECT_NE(text.find(user), std::string::npos) << c.request << " " << text;
        EXPECT_NE(text.find(nousage), std::string::npos) << c.request << " " << text;
        EXPECT_EQ(text.find(encipher) != std::string::npos, !c.signOnly) << c.request << " " << text;
        EXPECT_NE(text.find(tokens + "]}"), std::string::npos) << c.request << " " << text;
    }
    Json answer;
    EXPECT_EQ(facade->transact(kOrigin, "kvc/getprofiles", nullptr, answer.get()), 200);
    EXPECT_NE(answer.Text().find(encipher), std::string::npos);
}

// One request through the API handler over the real facade: the status line
// and the body of the answer.
std::string Http(const std::string& request)
{
    ITunnel* tunnel = nullptr;
    if (FAILED(CFactoryImpl<ZELK::PSESVC::WEBCLIENT::CAPIHandler>::New(IID_ITunnel, reinterpret_cast<void**>(&tunnel)))
        || tunnel == nullptr)
        return "<no handler>";
    unsigned long length = 16;
    auto* out = static_cast<unsigned char*>(sec_malloc(length));
    std::string bytes(request);
    HRESULT hr = tunnel->Transact(reinterpret_cast<unsigned char*>(bytes.data()),
                                  static_cast<unsigned long>(bytes.size()), &out, &length);
    std::string answer = hr == S_OK ? std::string(reinterpret_cast<char*>(out), length) : "<failed>";
    sec_free(out);
    tunnel->Release();
    const size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos)
        return answer;
    std::string text = answer.substr(0, answer.find("\r\n")) + " " + answer.substr(body + 4);
    // The writer's layout (line breaks, blanks around colons) left out.
    std::erase(text, '\n');
    for (size_t at = text.find("\" : "); at != std::string::npos; at = text.find("\" : ", at))
        text.replace(at, 4, "\":");
    return text;
}

std::string HttpGet(const std::string& origin, const std::string& target)
{
    return Http("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin + "\r\n\r\n");
}

std::string HttpPost(const std::string& origin, const std::string& target, const std::string& body)
{
    return Http("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nOrigin: " + origin
                + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// The handler over the real facade and token manager: which origin reaches
// which profile and context, and the control requests of a page.
TEST_F(FacadeTest, HandlerAnswersPagesFromTheProfilesOrigins)
{
    const std::string sub = "https://x.other.test";
    const std::string uid = Open();
    const struct {
        std::string answer;
        std::string expected;
    } cases[] = {
        {HttpGet(kOrigin, "/kvc3/api/status?profileid=WEB1"),
         R"(HTTP/1.1 200 OK {"profileid":"WEB1","status":"LOGGED_OUT"})"},
        {HttpGet(kOrigin, "/kvc3/api/status?profileid=webone"),
         R"(HTTP/1.1 200 OK {"profileid":"webone","status":"LOGGED_OUT"})"},
        {HttpGet(kOrigin, "/kvc3/api/status?profileid=second"), "HTTP/1.1 404 Not Found "},
        {HttpGet(sub, "/kvc3/api/status?profileid=web1"), "HTTP/1.1 404 Not Found "},
        {HttpGet(kOther, "/kvc3/api/status?profileid=second"),
         "HTTP/1.1 403 Forbidden API CALL FROM ORIGIN NOT ALLOWED"},
        {HttpPost(sub, "/kvc3/api/cancelContext", R"({"profileid":"w2","uid":")" + uid + "\"}"),
         "HTTP/1.1 403 Forbidden "},
        {HttpPost(kOrigin, "/kvc3/api/cancelContext", R"({"profileid":"shared","uid":")" + uid + "\"}"),
         "HTTP/1.1 403 Forbidden "},
        {HttpPost(kOrigin, "/kvc3/api/createPKCS10",
                  R"({"profileid":"web1","uid":"nothing","subjectNameDER":"MAA=","extensionsDER":"MAA="})"),
         "HTTP/1.1 404 Not Found "},
        {HttpPost(kOrigin, "/kvc3/api/login", R"({"profileid":"plain"})"),
         R"(HTTP/1.1 200 OK {"profileid":"plain","status":"SUCCESS"})"},
        {HttpPost(kOrigin, "/mzt/sign", R"({"input":"%%%"})"),
         R"(HTTP/1.1 200 OK {"status":12,"error":"failed to decode input"})"},
        {HttpPost(kOrigin, "/mzt/sign", "not JSON"),
         R"(HTTP/1.1 200 OK {"status":12,"error":"failed to decode input"})"},
        {HttpPost(kOrigin, "/kvc/getprofiles", R"({"operation":"sign"})"),
         R"(HTTP/1.1 200 OK {"status":0,"profiles":[{"name":"toksw:mem:\/\/kestrin\/webone"},)"
         R"({"name":"toksw:mem:\/\/kestrin\/webtwo"},{"name":"toksw:mem:\/\/kestrin\/plain"},)"
         R"({"name":"toksw:mem:\/\/kestrin\/second"}]})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.answer, c.expected);
    // The refused cancels left the context open; the dialogs of the signing
    // requests have ended.
    EXPECT_EQ(HttpPost(kOrigin, "/kvc3/api/cancelContext", R"({"profileid":"web1","uid":")" + uid + "\"}"),
              R"(HTTP/1.1 200 OK {"profileid":"web1","uid":")" + uid + "\"}");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
}

// A child process that waits until it is killed.
pid_t Child()
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

TEST_F(FacadeTest, MonitorLogsTheProfileOutWhenTheBrowserEnds)
{
    CaptureTrace(4);
    const char* exitLine = "Browser monitor: Browser exit detected and token webone will be logout";
    // A second import for the profile while the first monitor runs starts none.
    pid_t browser = Child();
    for (int round = 0; round < 2; ++round) {
        const std::string uid = Open(kOrigin, "web1", static_cast<uint32_t>(browser), true);
        Json answer;
        ASSERT_EQ(facade->importP7(kOrigin, "web1", uid.c_str(), "cDc=", answer.get()), 200);
    }
    EXPECT_TRUE(WaitFor([] { return CountTrace("Start browser monitor on pid") == 1; }));
    EXPECT_EQ(CountTrace(exitLine), 0u);
    kill(browser, SIGKILL);
    waitpid(browser, nullptr, 0);
    EXPECT_TRUE(WaitFor([&] { return CountTrace(exitLine) == 1; }));

    // Without "browserMonitor" no monitor starts.
    const std::string plainUid = Open(kOrigin, "web1", static_cast<uint32_t>(getpid()), false);
    Json answer;
    ASSERT_EQ(facade->importP7(kOrigin, "web1", plainUid.c_str(), "cDc=", answer.get()), 200);
    EXPECT_EQ(CountTrace("Start browser monitor on pid"), 1u);
}

TEST_F(FacadeTest, MonitorOfABrowserGoneOrReplacedLogsOutAtOnce)
{
    CaptureTrace(4);
    CKVCAPIFacadeImpl::SetStartTimeReader(&ShiftedStartTime);
    const char* exitLine = "Browser monitor: Browser exit detected and token webone will be logout";
    for (const char* what : {"ended", "pid reused"}) {
        pid_t browser = Child();
        const std::string uid = Open(kOrigin, "web1", static_cast<uint32_t>(browser), true);
        if (std::strcmp(what, "ended") == 0) {
            kill(browser, SIGKILL);
            waitpid(browser, nullptr, 0);
        } else {
            s_startTimeShift = 100;
        }
        const size_t before = CountTrace(exitLine);
        Json answer;
        ASSERT_EQ(facade->importP7(kOrigin, "web1", uid.c_str(), "cDc=", answer.get()), 200) << what;
        EXPECT_TRUE(WaitFor([&] { return CountTrace(exitLine) == before + 1; })) << what;
        s_startTimeShift = 0;
        kill(browser, SIGKILL);
        waitpid(browser, nullptr, 0);
    }
}

TEST_F(FacadeTest, FinalizeEndsTheWaitingMonitors)
{
    CaptureTrace(4);
    m_browser = Child();
    const std::string uid = Open(kOrigin, "web1", static_cast<uint32_t>(m_browser), true);
    Json answer;
    ASSERT_EQ(facade->importP7(kOrigin, "web1", uid.c_str(), "cDc=", answer.get()), 200);
    EXPECT_TRUE(WaitFor([&] { return CountTrace("Start browser monitor on pid") == 1; }));
    // The module's end finalises the facade while the browser still runs
    // (TearDown): its monitor thread must not outlive it.
}

TEST_F(FacadeTest, ControlPathsAreComparedWithCase)
{
    for (const char* path : {"KVC/getprofiles", "kvc/getProfiles", "mzt/Sign", "", "kvc/getprofiles/"}) {
        Json request("{}");
        Json answer;
        EXPECT_EQ(facade->transact("https://enrol.test:8443", path, request.get(), answer.get()), 500) << path;
        EXPECT_EQ(answer.Text(), "{}") << path;
    }
}

TEST_F(FacadeTest, SigningInputThatIsNotBase64EndsItsDialog)
{
    for (const char* request : {"{\"input\": \"%%%\"}", "{\"input\": 5}", "{}"}) {
        Json body(request);
        Json answer;
        EXPECT_EQ(facade->transact("https://enrol.test:8443", "mzt/sign", body.get(), answer.get()), 200) << request;
        EXPECT_EQ(answer.Text(), "{\"status\":12,\"error\":\"failed to decode input\"}") << request;
        EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; })) << request;
    }
    // Without a request object too.
    Json answer;
    EXPECT_EQ(facade->transact(nullptr, "mzt/sign", nullptr, answer.get()), 200);
    EXPECT_EQ(answer.Text(), "{\"status\":12,\"error\":\"failed to decode input\"}");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
}

// Signing through the crypto library, whose default context's PSE is a double
// holding one RSA identity made by openssl.
struct SignerIdentity {
    SignerIdentity()
    {
        EXPECT_EQ(testsupport::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                           "/CN=Page Signer", "-days", "2", "-keyout", folder.path() + "/key.pem",
                                           "-out", folder.path() + "/cert.der", "-outform", "DER"},
                                          {}),
                  0);
        std::string der = tokens::test::ReadFile(folder.path() + "/cert.der");
        void* certificate = nullptr;
        OctetString encoded {der.size(), reinterpret_cast<unsigned char*>(der.data())};
        EXPECT_EQ(qevtest::Type(SEC_TYPE_Certificate)->decode(&encoded, &certificate), S_OK);
        PersonalCertificateInfo record {};
        record.tokenName = const_cast<char*>("tok:page");
        record.keyId = const_cast<char*>("k1");
        record.certificate = static_cast<Certificate*>(certificate);
        void* copy = nullptr;
        EXPECT_EQ(qevtest::Type(SEC_TYPE_PersonalCertificateInfo)->copy(&record, &copy), S_OK);
        qevtest::Type(SEC_TYPE_Certificate)->free(certificate);
        info = static_cast<PersonalCertificateInfo*>(copy);
        EXPECT_EQ(testsupport::RunProgram({"openssl", "x509", "-inform", "DER", "-in", folder.path() + "/cert.der",
                                           "-out", folder.path() + "/ca.pem"},
                                          {}),
                  0);
        if (FILE* f = std::fopen((folder.path() + "/key.pem").c_str(), "r")) {
            key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
            std::fclose(f);
        }
    }

    testsupport::TempFolder folder {"facadesign"};
    PersonalCertificateInfo* info = nullptr;
    EVP_PKEY* key = nullptr;
};

SignerIdentity& Signer()
{
    // Destroyed at exit, which removes its folder; the record and the key
    // are never freed.
    static SignerIdentity s_signer;
    return s_signer;
}

class FacadeSignTest : public FacadeTest {
protected:
    void SetUp() override
    {
        FacadeTest::SetUp();
        // The page that asks, as the HTTP handler marks it on its thread.
        ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientConnect("Page", kPagePid), S_OK);
        ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientActive("Page", kPagePid), S_OK);
        pse = new qevtest::FakePSE();
        pse->AddOwnCertificate(Signer().info);
        HandOver(pse);
        pse->Release();
        pse->onEncryptDigest = [this](SECAttribute*, const unsigned char* digest, unsigned long length,
                                      unsigned char* out, unsigned long* outLength) {
            ++signatures;
            if (signResult != S_OK)
                return signResult.load();
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(Signer().key, nullptr);
            size_t room = *outLength;
            const bool done = ctx != nullptr && EVP_PKEY_sign_init(ctx) == 1
                              && EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1
                              && EVP_PKEY_sign(ctx, out, &room, digest, length) == 1;
            EVP_PKEY_CTX_free(ctx);
            *outLength = room;
            return done ? S_OK : E_FAIL;
        };
    }
    void TearDown() override
    {
        HandOver(nullptr);
        ZELK::PSESVC::CModelClients::ClientDisconnect("Page", kPagePid);
        FacadeTest::TearDown();
    }

    static constexpr unsigned kPagePid = 4250;

    // Hands the double to the test tree's provider; none drops it there.
    static void HandOver(PSE* handed)
    {
        API_COMMON* table = nullptr;
        ASSERT_EQ(qevtest::Library()->get_api("zelkpse", "SEC_PSE_1", &table), S_OK);
        SECAttribute handOver {};
        handOver.id = SEC_ATTR_SERVICE_PSE;
        handOver.value = handed;
        PSE* out = nullptr;
        ZELK_ApiCast<SEC_PSE_TABLE>(table)->create_PSE(&out, nullptr, &handOver);
    }

    // The request's answer as text; a signature is verified by openssl and
    // its content returned in `content`.
    std::string Sign(const std::string& request, std::string* content = nullptr)
    {
        Json body(request);
        Json answer;
        EXPECT_EQ(facade->transact("https://enrol.test:8443/page", "mzt/sign", body.get(), answer.get()), 200);
        const char* output = answer.get()->getMemberStringValueStatic("output");
        if (output != nullptr && content != nullptr) {
            AuxPtr<OctetString> der;
            EXPECT_EQ(String_Base64Decode(output, &der), S_OK);
            const std::string path = Signer().folder.path() + "/sig" + std::to_string(++m_round) + ".der";
            tokens::test::WriteFile(path, std::string(reinterpret_cast<const char*>(der->data), der->length));
            EXPECT_EQ(testsupport::RunProgram({"openssl", "cms", "-verify", "-inform", "DER", "-in", path, "-CAfile",
                                               Signer().folder.path() + "/ca.pem", "-purpose", "any"},
                                              {}, content),
                      0);
        }
        return answer.Text();
    }

    qevtest::FakePSE* pse = nullptr;
    std::atomic<HRESULT> signResult {S_OK};
    std::atomic<int> signatures {0};
    std::atomic<int> m_round {0};
};

TEST_F(FacadeSignTest, SignatureOfAPageVerifiesWithOpenssl)
{
    ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientConnect("Browser", 4242), S_OK);
    ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientActive("Browser", 4242), S_OK);
    std::string content;
    std::string answer = Sign("{\"id\": \"me\", \"profile\": \"tok:page\", \"input\": \"aGVsbG8gd29ybGQ=\","
                              " \"description\": \"Contract 7\"}",
                              &content);
    EXPECT_NE(answer.find("\"status\":0,\"output\":\""), std::string::npos) << answer;
    EXPECT_EQ(content, "hello world");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
    AuxRefPtr<ZELK::PSESVC::CModelClient> client;
    ASSERT_EQ(ZELK::PSESVC::CModelClients::GetActiveClient(&client), S_OK);
    ASSERT_TRUE(client);
    EXPECT_STREQ(client->GetURL(), "https://enrol.test:8443/page");
    EXPECT_STREQ(client->GetAction(), "MZT-Sign");
    EXPECT_STREQ(client->GetDescription(), "Contract 7");
    ZELK::PSESVC::CModelClients::ClientDisconnect("Browser", 4242);
}

TEST_F(FacadeSignTest, RefusalGivesItsCodeAndTheNextDialogComesUp)
{
    signResult = static_cast<HRESULT>(0xA1E00019);
    EXPECT_EQ(Sign("{\"input\": \"eA==\"}"), "{\"status\":-1579155431,\"error\":\"failed with rc=-1579155431\"}");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
    signResult = S_OK;
    EXPECT_EQ(Sign("{\"input\": \"***\"}"), "{\"status\":12,\"error\":\"failed to decode input\"}");
    std::string content;
    Sign("{\"input\": \"eA==\"}", &content);
    EXPECT_EQ(content, "x");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
    std::vector<std::string> log = Dialogs::Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "end"), 3);
}

// A request whose dialog cannot be made signs nothing: without a dialog the
// layer would take the road of a thread without a client, which asks nothing.
TEST_F(FacadeSignTest, WithoutADialogNothingIsSigned)
{
    Dialogs::Unavailable(true);
    const std::string answer = Sign("{\"input\": \"eA==\"}");
    Dialogs::Unavailable(false);
    EXPECT_EQ(answer.find("\"output\""), std::string::npos) << answer;
    EXPECT_EQ(answer.rfind("{\"status\":-", 0), 0u) << answer;
    EXPECT_NE(answer.find("\"error\":\"failed with rc=-"), std::string::npos) << answer;
    // The next request, with a dialog, signs.
    std::string content;
    Sign("{\"input\": \"eA==\"}", &content);
    EXPECT_EQ(content, "x");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
}

// A request on a thread whose active client the look-up does not find
// cannot attach its dialog: it is refused, its dialog ended, and the key is
// never used, since the layer would take the road that asks nothing.
TEST_F(FacadeSignTest, WithoutAnActiveClientNothingIsSigned)
{
    std::string answer;
    std::thread unmarked([&] { answer = Sign("{\"input\": \"eA==\"}"); });
    unmarked.join();
    const std::string refused = std::to_string(static_cast<int32_t>(E_ACCESSDENIED));
    EXPECT_EQ(answer, "{\"status\":" + refused + ",\"error\":\"failed with rc=" + refused + "\"}");
    EXPECT_EQ(signatures, 0);
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
    // A client that went away is no thread's active client either.
    ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientConnect("Gone", 4251), S_OK);
    std::thread gone([&] {
        ZELK::PSESVC::CModelClients::ClientActive("Gone", 4251);
        ZELK::PSESVC::CModelClients::ClientDisconnect("Gone", 4251);
        answer = Sign("{\"input\": \"eA==\"}");
    });
    gone.join();
    EXPECT_EQ(answer.find("\"output\""), std::string::npos) << answer;
    EXPECT_EQ(signatures, 0);
    // The marked thread signs.
    std::string content;
    Sign("{\"input\": \"eA==\"}", &content);
    EXPECT_EQ(content, "x");
    EXPECT_EQ(signatures, 1);
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
}

// The profile text reaches the signature layer with "[reauth]" in front
// once: the layer is asked for a fresh authentication (875) and, when the rest
// is not empty, for that token (240).
TEST_F(FacadeSignTest, ProfileTextAsksTheLayerForAFreshAuthentication)
{
    std::mutex lock;
    std::vector<std::string> asked;
    pse->ownFilter = [&](const PersonalCertificateInfo*, SECAttribute* filter) {
        std::string seen;
        for (SECAttribute* a = filter; a != nullptr; a = a->next) {
            if (a->id == SEC_ATTR_CALLER)
                seen += std::string("caller=") + static_cast<const char*>(a->value);
            else if (a->id == SEC_ATTR_REAUTHENTICATE)
                seen += " reauth";
            else if (a->id == SEC_ATTR_TOKEN_URI)
                seen += std::string(" token=") + static_cast<const char*>(a->value);
        }
        std::lock_guard<std::mutex> hold(lock);
        asked.push_back(seen);
        return true;
    };
    const struct {
        const char* profile;
        const char* asked;
    } cases[] = {
        {"\"tok:page\"", "caller=MZT reauth token=tok:page"},
        {"\"[reauth]tok:page\"", "caller=MZT reauth token=tok:page"},
        {"\"[reauth]\"", "caller=MZT reauth"},
        {"\"<implicit>\"", "caller=MZT reauth"},
        {"\"\"", "caller=MZT reauth"},
        {"7", "caller=MZT reauth"},
        {"\"[REAUTH]tok:page\"", "caller=MZT reauth token=[REAUTH]tok:page"},
        {"\"<implicit>x\"", "caller=MZT reauth token=<implicit>x"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> hold(lock);
            asked.clear();
        }
        std::string content;
        Sign(std::string("{\"profile\": ") + c.profile + ", \"input\": \"eQ==\"}", &content);
        EXPECT_EQ(content, "y") << c.profile;
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(asked, std::vector<std::string> {c.asked}) << c.profile;
    }
}

TEST_F(FacadeSignTest, TwoRequestsOfOnePageBothFinish)
{
    ASSERT_EQ(ZELK::PSESVC::CModelClients::ClientConnect("Browser", 4243), S_OK);
    std::string first;
    std::string second;
    std::thread a([&] {
        ZELK::PSESVC::CModelClients::ClientActive("Browser", 4243);
        Sign("{\"input\": \"YQ==\"}", &first);
    });
    std::thread b([&] {
        ZELK::PSESVC::CModelClients::ClientActive("Browser", 4243);
        Sign("{\"input\": \"Yg==\"}", &second);
    });
    a.join();
    b.join();
    EXPECT_EQ(first, "a");
    EXPECT_EQ(second, "b");
    EXPECT_TRUE(WaitFor([] { return Dialogs::Open() == 0; }));
    ZELK::PSESVC::CModelClients::ClientDisconnect("Browser", 4243);
}

}  // namespace
}  // namespace kestrin::webadapter::test
