// The HTTP layer and the JSON API handler over the recording facade, with the
// real request parser and response builder of module "zelkbase".
#include "webadapter/api_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facade_double.h"
#include "service_fixture.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_holders.h"
#include "zelk_json.h"
#include "zelk_module.h"

namespace kestrin::webadapter::test {
namespace {

using kestrin::service::test::ServiceTest;
using ZELK::PSESVC::WEBCLIENT::CAPIFactory;
using ZELK::PSESVC::WEBCLIENT::CAPIHandler;

// Registers the double under the module and class name of the real facade, so creating the facade
// by name yields the recording object.
CZELK_CLASS s_facade("zelk", ZELK::PSESVC::KVC_API_FACADE_CLASS, &CreateFacadeDouble);

// A complete header line with its line end, so the request builders can simply append it.
const std::string kOrigin = "Origin: https://enrol.test:8443\r\n";
// Expected on the answers to an accepted origin, errors included. The tests compare whole
// responses, so the order of these two lines matters as much as their text.
const std::string kAllow = "Access-Control-Allow-Origin: https://enrol.test:8443\r\nAccess-Control-Max-Age: 0\r\n";
// Expected only on GET requests answered with JSON; successful POST answers in the table carry
// kJson and kAllow without it.
const std::string kNoCache = "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n";
const std::string kJson = "Content-Type: application/json; charset=utf-8\r\n";

// Each line in `headers` must bring its own line end, as the final one here closes the header
// block. Passing an empty string gives a request without an origin.
std::string Get(const std::string& target, const std::string& headers = kOrigin)
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
}

// The length is taken from the body, so an empty body is sent with "Content-Length: 0" and not
// without the header.
std::string Post(const std::string& target, const std::string& body, const std::string& headers = kOrigin)
{
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The JSON table loaded from "zelkbase"; Written() uses it to bring expected bodies into the
// writer's own layout.
API_COMMON* s_json = nullptr;
CLoadAPI s_loadJson("zelkbase", JSONAPI_NAME, &s_json);

// A JSON body as the JSON writer lays it out.
std::string Written(const std::string& json)
{
    const auto* table = ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json);
    // A view over the characters of `json` without a copy; the const is cast away only because the
    // structure has a mutable pointer.
    OctetString text {json.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(json.data()))};
    AuxRefPtr<IJsonObject> object;
    AuxPtr<OctetString> dump;
    // Any failure yields a marker text, so the comparison in the test fails with something
    // readable and nothing null is dereferenced.
    if (table == nullptr || FAILED(table->json_parse(&text, &object)) || FAILED(object->Dump(&dump)) || !dump)
        return "<no JSON>";
    // The dump is copied by its length, so it does not need a terminator.
    return std::string(reinterpret_cast<const char*>(dump->data), static_cast<size_t>(dump->length));
}

// A status line, headers and a body (a JSON object when it begins with "{")
// with the Content-Length that closes the headers.
std::string Response(const std::string& status, const std::string& headers, const std::string& given = "")
{
    // rfind with position 0 looks only at the first character. "PROFILEID MISSING" is therefore
    // taken as it stands and gives "Content-Length: 17", while "{}" goes through the JSON writer.
    std::string body = given.rfind('{', 0) == 0 ? Written(given) : given;
    return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers
           + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class ApiHandlerTest : public ServiceTest {
protected:
    void SetUp() override
    {
        ServiceTest::SetUp();
        // The double is driven through static calls, so its record is shared by all tests; the
        // reset keeps the calls of one test out of the next.
        FacadeDouble::Reset();
    }

    // Makes a handler whose single reference belongs to the caller. A pid other than 0 is set as
    // the peer's process id; with 0 the property is not set, and the createContext case below then
    // expects 0 in the recorded call.
    static ITunnel* NewHandler(uint32_t pid = 0)
    {
        ITunnel* tunnel = nullptr;
        EXPECT_EQ(CFactoryImpl<CAPIHandler>::New(IID_ITunnel, reinterpret_cast<void**>(&tunnel)), S_OK);
        if (pid != 0 && tunnel != nullptr) {
            ITunnelControl* control = nullptr;
            EXPECT_EQ(tunnel->QueryInterface(IID_ITunnelControl, reinterpret_cast<void**>(&control)), S_OK);
            SECAttribute attribute {};
            attribute.id = ATTR_CLIENT_PID;
            // Points at this function's own parameter, so the handler has to read the value during
            // SetProperties and must not keep the pointer.
            attribute.value = &pid;
            EXPECT_EQ(control->SetProperties(&attribute), S_OK);
            // Gives back only the reference that QueryInterface added; the one for the caller
            // remains.
            control->Release();
        }
        return tunnel;
    }

    // The tunnel's answer to `request` fed in one piece ("<result>" when not 0).
    static std::string Transact(ITunnel* tunnel, const std::string& request)
    {
        // Deliberately smaller than any answer: "HTTP/1.1 200 OK" with its line end already takes
        // 17 bytes. The handler must therefore supply a larger buffer through `out` and `length`.
        // The buffer comes from sec_malloc because whatever `out` holds afterwards is freed with
        // sec_free.
        unsigned long length = 16;
        auto* out = static_cast<unsigned char*>(sec_malloc(length));
        // Transact takes mutable bytes, so it is given a copy and the caller's request stays as it
        // was.
        std::string bytes(request);
        HRESULT hr = tunnel->Transact(reinterpret_cast<unsigned char*>(bytes.data()),
                                      static_cast<unsigned long>(bytes.size()), &out, &length);
        // The buffer is read only on S_OK. A request that is still incomplete returns 1, which the
        // tests see as "<1>".
        std::string answer =
            hr == S_OK ? std::string(reinterpret_cast<char*>(out), length) : "<" + std::to_string(hr) + ">";
        sec_free(out);
        return answer;
    }
};

// One request and everything expected from it. The members with defaults can be left out: without
// `answer` the double is not told to fail, and without `traced` the test expects that no "HTTP
// Error(" line is added.
struct ApiCase {
    const char* name;
    std::string request;
    std::string response;
    std::vector<std::string> calls;  // after checkOrigin
    const char* answer = nullptr;    // operation answering `status`
    int status = 200;
    const char* traced = nullptr;  // the method name of the error trace
};

// Runs each case on a new handler and compares three things: the whole response byte for byte, the
// facade calls in their order, and the error trace. A new case needs only a table entry, as long
// as its status and traced method name are not already used together.
TEST_F(ApiHandlerTest, AnswersEachPathMethodAndOriginAsListed)
{
    // A recorded call is the operation's name, mostly followed by the origin and the arguments,
    // separated by spaces: "importP7 <origin> p1 u1 MIIC". A missing uid shows as "(null)".
    const std::string o = FacadeDouble::kAccepted;
    // The cases fix these rules. The origin is judged before the method, so PUT from a refused
    // origin gets 403 and not 405; only a preflight gets 204 regardless, without the allowed
    // origin. Names after "/kvc3/api/" ignore case, but the prefix, the control paths and the HTTP
    // methods do not. Members of createPKCS10 are missed in the order subject, extensions, uid. A
    // status from a profile operation has an empty body, while the handler's own 400 and 404
    // mostly carry a text.
    const std::vector<ApiCase> cases = {
        {"status",
         Get("/kvc3/api/status?profileid=p1"),
         Response("200 OK", kNoCache + kJson + kAllow, R"({"profileid":"p1","status":"LOGGED_IN"})"),
         {"status " + o + " p1"}},
        {"status, name without case",
         Get("/kvc3/api/STATUS?profileid=p1"),
         Response("200 OK", kNoCache + kJson + kAllow, R"({"profileid":"p1","status":"LOGGED_IN"})"),
         {"status " + o + " p1"}},
        {"status without profile id",
         Get("/kvc3/api/status?profileid="),
         Response("400 Bad Request", kAllow, "PROFILEID MISSING"),
         {}},
        {"status of an unknown profile",
         Get("/kvc3/api/status?profileid=p9"),
         Response("404 Not Found", kAllow),
         {"status " + o + " p9", "traceOrigins " + o + " p9", "traceProfileIDs " + o + " p9"},
         "status",
         404,
         "GET::status"},
        {"profile names",
         Get("/kvc3/api/profileNames"),
         Response("200 OK", kNoCache + kJson + kAllow, R"({"profiles":["Office"]})"),
         {"getProfileNames"}},
        {"profile names failing",
         Get("/kvc3/api/profileNames"),
         Response("500 Internal Server Error", kAllow),
         {"getProfileNames"},
         "getProfileNames",
         500},
        {"bare prefix", Get("/kvc3/api/"), Response("200 OK", kAllow), {}},
        {"status under /kvc/", Get("/kvc/status?profileid=p1"), Response("404 Not Found", kAllow, "API NOT FOUND"), {}},
        {"prefix in capitals",
         Get("/KVC3/api/status?profileid=p1"),
         Response("404 Not Found", kAllow, "Only requests in KVC namespace supported"),
         {}},
        {"unknown GET name", Get("/kvc3/api/login"), Response("404 Not Found", kAllow, "API NOT FOUND"), {}},
        {"login in capitals",
         Post("/kvc3/api/LOGIN", R"({"profileid":"p1"})"),
         Response("200 OK", kJson + kAllow, R"({"profileid":"p1","status":"SUCCESS"})"),
         {"login " + o + " p1"}},
        {"logout refused",
         Post("/kvc3/api/logout", R"({"profileid":"p1"})"),
         Response("404 Not Found", kAllow),
         {"logout " + o + " p1", "traceOrigins " + o + " p1", "traceProfileIDs " + o + " p1"},
         "logout",
         404,
         "POST::logout"},
        {"cancel of another origin's context",
         Post("/kvc3/api/cancelContext", R"({"profileid":"p1"})"),
         Response("403 Forbidden", kAllow),
         {"cancelContext " + o + " p1 (null)", "traceOrigins " + o + " p1", "traceProfileIDs " + o + " p1"},
         "cancelContext",
         403,
         "POST::cancelContexte"},
        {"import",
         Post("/kvc3/api/importP7", R"({"profileid":"p1","uid":"u1","pkcs7":"MIIC"})"),
         Response("200 OK", kJson + kAllow, "{}"),
         {"importP7 " + o + " p1 u1 MIIC"}},
        {"clear cache",
         Post("/kvc3/api/clearSChannelCache", R"({"profileid":"p1"})"),
         Response("200 OK", kJson + kAllow, "{}"),
         {"clearSChannelCache"}},
        {"body without profile id",
         Post("/kvc3/api/login", R"({"profileid":7})"),
         Response("400 Bad Request", kAllow, "PROFILE ID MISSING"),
         {}},
        {"body that is no JSON",
         Post("/kvc3/api/login", R"({"profileid":"p1")"),
         Response("400 Bad Request", kAllow, "PROFILE ID MISSING"),
         {}},
        {"request without members",
         Post("/kvc3/api/createPKCS10", R"({"profileid":"p1"})"),
         Response("400 Bad Request", kAllow, "Subject missing"),
         {}},
        {"request without extensions",
         Post("/kvc3/api/createPKCS10", R"({"profileid":"p1","subjectNameDER":"s"})"),
         Response("400 Bad Request", kAllow, "Extension missing"),
         {}},
        {"request without uid",
         Post("/kvc3/api/createPKCS10", R"({"profileid":"p1","subjectNameDER":"s","extensionsDER":"e"})"),
         Response("400 Bad Request", kAllow, "UID missing"),
         {}},
        {"request",
         Post("/kvc3/api/createPKCS10", R"({"profileid":"p1","subjectNameDER":"s","extensionsDER":"e","uid":"u1"})"),
         Response("200 OK", kJson + kAllow, R"({"pkcs10":"MIIB"})"),
         {"createPKCS10 " + o + " p1 u1 s e"}},
        {"context without configuration",
         Post("/kvc3/api/createContext", R"({"profileid":"p1","clientConfig":"x"})"),
         Response("400 Bad Request", kAllow, "Config Object missing"),
         {}},
        {"context",
         Post("/kvc3/api/createContext", R"({"profileid":"p1","clientConfig":{"browserMonitor":true}})"),
         Response("200 OK", kJson + kAllow, R"({"uid":"u1"})"),
         {"createContext " + o + " p1 0 monitor"}},
        {"unknown POST name",
         Post("/kvc3/api/sign", R"({"profileid":"p1"})"),
         Response("404 Not Found", kAllow, "API NOT FOUND"),
         {}},
        {"empty POST name",
         Post("/kvc3/api/", R"({"profileid":"p1"})"),
         Response("404 Not Found", kAllow, "API NOT FOUND"),
         {}},
        {"control list",
         Post("/kvc/getprofiles", R"({"operation":"list"})"),
         Response("200 OK", kJson + kAllow, R"({"status":0})"),
         {"transact " + o + " kvc/getprofiles body"}},
        {"control list without body",
         Post("/kvc/getprofiles", ""),
         Response("200 OK", kJson + kAllow, R"({"status":0})"),
         {"transact " + o + " kvc/getprofiles nobody"}},
        {"control sign failing",
         Post("/mzt/sign", R"({"id":"1"})"),
         Response("404 Not Found", kAllow, "API NOT FOUND"),
         {"transact " + o + " mzt/sign body"},
         "transact",
         -1},
        {"control name with a capital",
         Post("/kvc/Getprofiles", "{}"),
         Response("400 Bad Request", kAllow, "PROFILE ID MISSING"),
         {}},
        {"control name with a capital and a profile",
         Post("/kvc/Getprofiles", R"({"profileid":"p1"})"),
         Response("404 Not Found", kAllow, "API NOT FOUND"),
         {}},
        {"preflight",
         "OPTIONS /kvc3/api/login HTTP/1.1\r\n" + kOrigin + "\r\n",
         Response("204 No Content", "Access-Control-Allow-Methods: POST, GET\r\nAccess-Control-Allow-Headers: accept, "
                                    "content-type\r\n"
                                        + kAllow),
         {}},
        {"preflight without name",
         "OPTIONS /kvc3/api/ HTTP/1.1\r\n" + kOrigin + "\r\n",
         Response("404 Not Found", kAllow, "Options::API METHOD NOT FOUND"),
         {}},
        {"method other than GET, POST and OPTIONS",
         "PUT /kvc3/api/profileNames HTTP/1.1\r\n" + kOrigin + "\r\n",
         Response("405 Method Not Allowed", kAllow),
         {}},
        {"a method in lower case is not GET",
         "get /kvc3/api/profileNames HTTP/1.1\r\n" + kOrigin + "\r\n",
         Response("405 Method Not Allowed", kAllow),
         {}},
        {"a method in mixed case is not GET",
         "Get /kvc3/api/profileNames HTTP/1.1\r\n" + kOrigin + "\r\n",
         Response("405 Method Not Allowed", kAllow),
         {}},
        {"a method in lower case from a refused origin",
         "get /kvc3/api/profileNames HTTP/1.1\r\nOrigin: https://other.test:8443\r\n\r\n",
         Response("403 Forbidden", "", "API CALL FROM ORIGIN NOT ALLOWED"),
         {}},
        {"method from a refused origin",
         "PUT /kvc3/api/profileNames HTTP/1.1\r\nOrigin: https://other.test:8443\r\n\r\n",
         Response("403 Forbidden", "", "API CALL FROM ORIGIN NOT ALLOWED"),
         {}},
        {"GET from http",
         Get("/kvc3/api/profileNames", "Origin: http://enrol.test:8443\r\n"),
         Response("403 Forbidden", "", "API CALL FROM ORIGIN NOT ALLOWED"),
         {}},
        {"POST from another port",
         Post("/kvc3/api/login", R"({"profileid":"p1"})", "Origin: https://enrol.test:9443\r\n"),
         Response("403 Forbidden", "", "API CALL FROM ORIGIN NOT ALLOWED"),
         {}},
        {"GET without origin",
         Get("/kvc3/api/profileNames", ""),
         Response("403 Forbidden", "", "API CALL FROM ORIGIN NOT ALLOWED"),
         {}},
        {"preflight from a refused origin",
         "OPTIONS /kvc3/api/login HTTP/1.1\r\nOrigin: http://enrol.test:8443\r\n\r\n",
         Response("204 No Content", "Access-Control-Allow-Methods: POST, GET\r\nAccess-Control-Allow-Headers: accept, "
                                    "content-type\r\nAccess-Control-Max-Age: 0\r\n"),
         {}},
        {"page address as referer",
         Get("/kvc3/api/profileNames", "Referer: https://enrol.test:8443/enrol/page.html\r\n"),
         Response("200 OK", kNoCache + kJson + kAllow, R"({"profiles":["Office"]})"),
         {"getProfileNames"}},
    };
    // Set once for the whole table, so trace lines add up from case to case.
    CaptureTrace(4);
    for (const ApiCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's calls and its prepared answer before a new one is set.
        FacadeDouble::Reset();
        if (c.answer != nullptr)
            FacadeDouble::Answer(c.answer, c.status);
        // The count before the request. A case without `traced` must leave it unchanged, which
        // also holds for the failing profile names: their 500 is expected without an error trace.
        size_t traces = CountTrace("HTTP Error(");
        // A new handler for each case, since an answered request closes its connection.
        ITunnel* tunnel = NewHandler();
        ASSERT_NE(tunnel, nullptr);
        EXPECT_EQ(Transact(tunnel, c.request), c.response);
        tunnel->Release();
        std::vector<std::string> calls = FacadeDouble::Calls();
        // Stops the test here when nothing was recorded, because front() and begin() + 1 below
        // need at least one call.
        ASSERT_FALSE(calls.empty());
        // Every case in the table must ask for the origin first, even those answered 404 or 405.
        // The remaining calls are then compared without this one.
        EXPECT_EQ(calls.front().rfind("checkOrigin ", 0), 0u);
        EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.calls);
        if (c.traced != nullptr)
            EXPECT_EQ(CountTrace("HTTP Error(" + std::to_string(c.status) + ") on Method: " + c.traced), 1u);
        else
            EXPECT_EQ(CountTrace("HTTP Error("), traces);
    }
}

// The response says "Connection: close", and the connection ends after it.
TEST_F(ApiHandlerTest, RequestSplitOverCallsIsAnsweredWhenCompleteAndClosesTheConnection)
{
    // Both pointers are used on one connection: the tunnel takes the bytes, and the control
    // interface tells whether the connection should end.
    ITunnel* tunnel = NewHandler();
    ITunnelControl* control = nullptr;
    ASSERT_EQ(tunnel->QueryInterface(IID_ITunnelControl, reinterpret_cast<void**>(&control)), S_OK);
    std::string request = Post("/kvc3/api/login", R"({"profileid":"p1"})");
    // Feeds one byte per call and stops before the last, so the request is split at every possible
    // place, inside the line ends, the header names and the body.
    for (size_t i = 0; i + 1 < request.size(); ++i) {
        // Result 1 asks for more data. ASSERT ends the test at the first wrong byte, where EXPECT
        // would report each of the following ones; the index tells where it happened.
        ASSERT_EQ(Transact(tunnel, request.substr(i, 1)), "<1>") << i;
        ASSERT_FALSE(control->CloseAfterTransact()) << i;
    }
    // The last byte completes the body promised by Content-Length, and only this call returns the
    // answer.
    std::string response = Transact(tunnel, request.substr(request.size() - 1));
    EXPECT_EQ(response.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos);
    // The same question was answered with false after each earlier byte, so it is the finished
    // response that changes it.
    EXPECT_TRUE(control->CloseAfterTransact());
    EXPECT_EQ(control->GetProperties(nullptr), E_NOTIMPL);
    control->Release();
    // Disconnect is expected to return this fixed value, with all bits set, and not S_OK; the cast
    // makes the unsigned constant comparable.
    EXPECT_EQ(tunnel->Disconnect(), static_cast<HRESULT>(0xFFFFFFFF));
    tunnel->Release();
}

// These requests never get as far as the origin check. The answer therefore has neither the access
// control headers nor a body, and the facade records nothing.
TEST_F(ApiHandlerTest, RequestTheParserRefusesIsAnsweredWithItsStatusAndCloses)
{
    struct Refusal {
        const char* name;
        std::string request;
        const char* status;
    };
    // The first two requests end without a line end: 1100 characters must be refused at once, not
    // held while waiting for more. The third sends the same excess in a finished line. The body
    // case declares 1048577 bytes, one more than 1024 * 1024, and sends none, so the header alone
    // decides. The last gives both a length and chunked encoding, which leaves the end of the body
    // unclear.
    const std::vector<Refusal> cases = {
        {"header line over 1024 bytes waiting for its end",
         "GET /kvc3/api/status HTTP/1.1\r\nOrigin: " + std::string(1100, 'a'), "400 Bad Request"},
        {"request line over 1024 bytes waiting for its end", "GET /kvc3/api/" + std::string(1100, 'a'),
         "414 Request-URI Too Large"},
        {"header line over 1024 bytes that came whole",
         "GET /kvc3/api/status HTTP/1.1\r\nCookie: " + std::string(1100, 'a') + "\r\n" + kOrigin + "\r\n",
         "400 Bad Request"},
        {"body over 1 MiB", "POST /kvc3/api/login HTTP/1.1\r\n" + kOrigin + "Content-Length: 1048577\r\n\r\n",
         "413 Request Entity Too Large"},
        {"ambiguous framing",
         "POST /kvc3/api/login HTTP/1.1\r\n" + kOrigin + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
         "400 Bad Request"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeDouble::Reset();
        ITunnel* tunnel = NewHandler();
        // An empty body is expected, so Response() adds "Content-Length: 0" after the connection
        // header and nothing else.
        EXPECT_EQ(Transact(tunnel, c.request), Response(c.status, ""));
        ITunnelControl* control = nullptr;
        ASSERT_EQ(tunnel->QueryInterface(IID_ITunnelControl, reinterpret_cast<void**>(&control)), S_OK);
        EXPECT_TRUE(control->CloseAfterTransact());
        control->Release();
        tunnel->Release();
        // Not even checkOrigin was called, unlike in the table of the first test.
        EXPECT_TRUE(FacadeDouble::Calls().empty());
    }
}

TEST_F(ApiHandlerTest, EachHandlerPassesItsOwnPeerProcessId)
{
    // Both handlers exist before either is used, and the later one is used first. Were the process
    // id shared between them, both calls would carry the same number.
    ITunnel* first = NewHandler(101);
    ITunnel* second = NewHandler(202);
    const std::string request = Post("/kvc3/api/createContext", R"({"profileid":"p1","clientConfig":{}})");
    Transact(second, request);
    Transact(first, request);
    const std::string o = FacadeDouble::kAccepted;
    std::vector<std::string> calls = FacadeDouble::Calls();
    // Each request records two calls, checkOrigin and then createContext, so the contexts are at
    // positions 1 and 3. The empty configuration asks for no browser monitor, so the texts end
    // with the process id.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1], "createContext " + o + " p1 202");
    EXPECT_EQ(calls[3], "createContext " + o + " p1 101");
    first->Release();
    second->Release();
}

TEST_F(ApiHandlerTest, FactoryIsOneObjectMakingANewHandlerPerCall)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", ZELK::PSESVC::WEBCLIENT::API_FACTORY_CLASS, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    IClassFactory* again = nullptr;
    ASSERT_EQ(ZELK_CreateObject("zelk", ZELK::PSESVC::WEBCLIENT::API_FACTORY_CLASS, IID_IClassFactory,
                                reinterpret_cast<void**>(&again)),
              S_OK);
    // Creating the factory twice gives the same object, but each creation added a reference, hence
    // the two releases at the end.
    EXPECT_EQ(factory, again);
    ITunnel* one = nullptr;
    ITunnel* two = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITunnel, reinterpret_cast<void**>(&one)), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITunnel, reinterpret_cast<void**>(&two)), S_OK);
    // Unlike the factory, handlers must be separate objects, as each holds the state of one
    // connection: its partial request and its peer's process id.
    EXPECT_NE(one, two);
    void* none = nullptr;
    // A handler does not offer the factory interface, so the request for it has to fail.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(factory->LockServer(true), S_OK);
    // The overload without arguments belongs to the concrete class and not to IClassFactory, so
    // the pointer is cast down to reach it.
    EXPECT_EQ(static_cast<CAPIFactory*>(factory)->CreateInstance(), S_OK);
    one->Release();
    two->Release();
    again->Release();
    factory->Release();
}

}  // namespace
}  // namespace kestrin::webadapter::test
