// Requests of the local HTTPS JSON API through the API handler into the real
// facade: enrolment contexts (create, request, import, cancel), status,
// profile names, the profile list, signing, the cache call and the deferred
// login and logout, with fuzzed bodies, origins and context ids, over a
// scripted enrolment client whose answers the input sets. Each request is one
// connection's handler; its browser may be a process that has ended, so that
// a watched import's monitor logs the profile out at once.
// Input: records of a kind byte, a two-byte length and that many bytes. A
// client record sets the key, request and import results, the PKCS#10 bytes
// and whether the client hands out an identity; any other record is a request: an operation byte, an origin byte
// (its high bit: the ended browser), then the body (for "status" the query
// value), in which "$uid" stands for the last context id handed out. Every
// answer is a complete HTTP response, a refused origin is answered 403, a
// context id has 32 letters and digits, and once the input's contexts are
// cancelled no enrolment client is left but those the profile tokens hold:
// the one kept from the last import and the one of a login under way.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "facade_fuzz_support.h"
#include "fuzz_records.h"
#include "webadapter/api_handler.h"
#include "zelk_alloc.h"
#include "zelk_json.h"

namespace {

using ZELK::PSESVC::CKVCAPIFacade;
using ZELK::PSESVC::WEBCLIENT::CAPIHandler;

struct Operation {
    const char* method;
    const char* path;
};

const Operation kOperations[] = {
    {"POST", "/kvc3/api/createContext"},
    {"POST", "/kvc3/api/createPKCS10"},
    {"POST", "/kvc3/api/importP7"},
    {"POST", "/kvc3/api/cancelContext"},
    {"GET", "/kvc3/api/status?profileid="},
    {"GET", "/kvc3/api/profileNames"},
    {"POST", "/kvc/getprofiles"},
    {"POST", "/mzt/sign"},
    {"POST", "/kvc3/api/clearSChannelCache"},
    {"OPTIONS", "/kvc3/api/createContext"},
    {"POST", "/kvc3/api/login"},
    {"POST", "/kvc3/api/logout"},
};
constexpr size_t kCreateContext = 0;

// The header line and its value; an empty name sends neither.
struct Origin {
    const char* header;
    const char* value;
};

const Origin kOrigins[] = {
    {"Origin", "https://enrol.test:8443"},
    {"Origin", "https://ENROL.test:8443/page?x=1"},
    {"Origin", "https://a.other.test"},
    {"Origin", "https://other.test:8443"},
    {"Origin", "http://enrol.test:8443"},
    {"Referer", "https://enrol.test:8443/portal/index.html"},
    {"Origin", "https://enrol.test:8443@evil.test"},
    {"", ""},
};

API_COMMON* s_json = nullptr;
CLoadAPI s_loadJson("zelkbase", JSONAPI_NAME, &s_json);

const HRESULT kResults[] = {S_OK, 1, E_FAIL, E_ABORT, E_INVALIDARG, static_cast<HRESULT>(0xA7F00019)};

// At most this many requests per input.
constexpr size_t kMaxRequests = 32;

HRESULT Result(uint8_t byte)
{
    return kResults[byte % (sizeof kResults / sizeof kResults[0])];
}

// A context the input opened, cancelled at the end.
struct Opened {
    std::string origin;
    std::string profileId;
    std::string uid;
};

std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A query value without what would end the request line.
std::string QueryValue(const std::string& text)
{
    std::string value;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\0' && c != '#')
            value += c;
    return value;
}

std::string HttpRequest(const Operation& op, const Origin& origin, const std::string& body)
{
    const bool get = std::strcmp(op.method, "GET") == 0;
    std::string text = std::string(op.method) + " " + op.path + (get ? QueryValue(body) : "") + " HTTP/1.1\r\n";
    text += "Host: 127.0.0.1:4443\r\n";
    if (*origin.header != 0)
        text += std::string(origin.header) + ": " + origin.value + "\r\n";
    if (!get) {
        text += "Content-Type: application/json\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    } else {
        text += "\r\n";
    }
    return text;
}

// The id of a process that has ended, made once.
uint32_t EndedProcess()
{
    static const uint32_t pid = [] {
        const pid_t child = fork();
        if (child == 0)
            _exit(0);
        if (child < 0 || waitpid(child, nullptr, 0) != child)
            std::abort();
        return static_cast<uint32_t>(child);
    }();
    return pid;
}

// One request on a new handler, whose browser is `pid` unless 0; the status
// and the body of the answer, or 0 when the request parser refused the
// request before the handler saw it.
int Exchange(const std::string& request, uint32_t pid, std::string& body)
{
    ITunnel* tunnel = nullptr;
    if (CFactoryImpl<CAPIHandler>::New(IID_ITunnel, reinterpret_cast<void**>(&tunnel)) != S_OK || tunnel == nullptr)
        std::abort();
    ITunnelControl* control = nullptr;
    if (tunnel->QueryInterface(IID_ITunnelControl, reinterpret_cast<void**>(&control)) != S_OK || control == nullptr)
        std::abort();
    if (pid != 0) {
        SECAttribute browser {ATTR_CLIENT_PID, &pid, 0, 0, 0, nullptr, nullptr};
        control->SetProperties(&browser);
    }
    std::string in = request;
    unsigned long capacity = 8;
    auto* out = static_cast<unsigned char*>(sec_malloc(capacity));
    HRESULT hr = tunnel->Transact(reinterpret_cast<unsigned char*>(in.data()), static_cast<unsigned long>(in.size()),
                                  &out, &capacity);
    control->Release();
    tunnel->Release();
    std::string response = hr == S_OK && out != nullptr ? std::string(reinterpret_cast<char*>(out), capacity) : "";
    sec_free(out);
    if (hr == 1)
        std::abort();
    if (hr != S_OK)
        return 0;
    const size_t end = response.find("\r\n\r\n");
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 || response.size() < 12 || end == std::string::npos)
        std::abort();
    // Every answer closes its connection; the parser's own refusals (400,
    // 413) never reach the facade.
    const int status = std::atoi(response.c_str() + 9);
    if (status == 400 || status == 413)
        return 0;
    body = response.substr(end + 4);
    return status;
}

std::string Member(const std::string& json, const char* name)
{
    const auto* api = ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json);
    OctetString text {json.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(json.data()))};
    AuxRefPtr<IJsonObject> object;
    if (api == nullptr || FAILED(api->json_parse(&text, &object)) || !object)
        std::abort();
    const char* value = object->getMemberStringValueStatic(name);
    return value != nullptr ? value : "";
}

bool IsUid(const std::string& uid)
{
    if (uid.size() != 32)
        return false;
    for (char c : uid)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    facade_fuzz::Setup();
    facade_fuzz::ClientScript::Reset();
    CKVCAPIFacade* facade = facade_fuzz::Facade();
    std::vector<Opened> opened;
    std::string lastUid;
    size_t requests = 0;
    kestrin::fuzz::Record record;
    while (requests < kMaxRequests && kestrin::fuzz::NextRecord(data, size, record)) {
        const uint8_t kind = record.kind;
        const std::string& bytes = record.bytes;
        const uint8_t first = bytes.empty() ? 0 : static_cast<uint8_t>(bytes[0]);
        const uint8_t second = bytes.size() < 2 ? 0 : static_cast<uint8_t>(bytes[1]);
        const std::string rest = bytes.size() > 2 ? bytes.substr(2) : std::string();
        if (kind % 5 == 0) {
            facade_fuzz::ClientScript::key = Result(first);
            facade_fuzz::ClientScript::request = Result(first >> 4);
            facade_fuzz::ClientScript::import = Result(second);
            facade_fuzz::ClientScript::noRequest = (second & 0x80) != 0;
            facade_fuzz::ClientScript::identity = (second & 0x40) != 0;
            std::lock_guard<std::mutex> lock(facade_fuzz::ClientScript::Lock());
            facade_fuzz::ClientScript::Pkcs10().assign(rest.begin(), rest.end());
            continue;
        }
        ++requests;
        const size_t index = first % (sizeof kOperations / sizeof kOperations[0]);
        const Operation& op = kOperations[index];
        const Origin& origin = kOrigins[second % (sizeof kOrigins / sizeof kOrigins[0])];
        const std::string body = Replace(rest, "$uid", lastUid);
        std::string answer;
        const int status = Exchange(HttpRequest(op, origin, body), (second & 0x80) != 0 ? EndedProcess() : 0, answer);

        char* allowed = nullptr;
        const bool accepted = facade->checkOrigin(*origin.header != 0 ? origin.value : nullptr, &allowed);
        const std::string allowedOrigin = allowed != nullptr ? allowed : "";
        sec_free(allowed);
        if (status != 0 && !accepted && std::strcmp(op.method, "OPTIONS") != 0 && status != 403)
            std::abort();
        if (index == kCreateContext && status == 200) {
            lastUid = Member(answer, "uid");
            if (!IsUid(lastUid))
                std::abort();
            opened.push_back({allowedOrigin, Member(answer, "profileid"), lastUid});
        }
    }
    for (const Opened& context : opened) {
        AuxRefPtr<IJsonObject> answer;
        if (FAILED(ZELK_ApiCast<JSONAPI_FUNCTION_TABLE>(s_json)->json_create(&answer)))
            std::abort();
        facade->cancelContext(context.origin.c_str(), context.profileId.c_str(), context.uid.c_str(), answer);
    }
    facade->Release();
    if (facade_fuzz::ClientScript::alive > 2 * static_cast<int>(std::size(facade_fuzz::kProfiles)))
        std::abort();
    return 0;
}
