// The token manager's look-ups of enrolment profiles for the web adapter:
// the profile a page means, the origins of the web-adapter profiles and the
// profile tokens by index. The first two read an index of the profiles made
// once per change of them (a profile token added or removed, or a change
// notice of a profile's configuration): the local API asks them at every
// request, and reading every profile's enrolment URLs from the configuration
// each time made a request's cost grow with the number of profiles.
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "profile_match.h"
#include "qev_results.h"
#include "token_kv.h"
#include "token_manager.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_strings.h"
#include "zelk_text.h"
#include "zelk_trace.h"
#include "zelk_url.h"

namespace ZELK::PSESVC {
namespace {

// The profile token of a list entry with one reference, NULL for any other.
CToken_KV* AsProfileToken(CToken* token)
{
    CToken_KV* profile = nullptr;
    if (token == nullptr || FAILED(token->QueryInterface(IID_CToken_KV, reinterpret_cast<void**>(&profile))))
        return nullptr;
    return profile;
}

// Walks a list of texts each ended by a NUL, the list by an empty one.
template <class F>
void ForEachEntry(const char* list, F f)
{
    for (const char* p = list; p != nullptr && *p != '\0'; p += String_Length(p) + 1) {
        if (!f(p))
            return;
    }
}

constexpr char kProfilePrefix[] = "toksw:mem://kestrin/";

}  // namespace

struct CTokenMgr::ProfileIndex {
    struct Profile {
        std::string name;
        std::vector<std::string> urls;
    };
    // Every profile token in list order.
    std::vector<Profile> profiles;
    // The origins of the web-adapter profiles' URLs, each ended by a NUL.
    std::string origins;
    // Every token of the profile list by its URI (a forced one may share
    // its URI with a listed one).
    std::unordered_multimap<std::string, AuxRefPtr<CToken>> byUri;
};

std::shared_ptr<const CTokenMgr::ProfileIndex> CTokenMgr::Profiles()
{
    // Read before the profiles: a change after this makes the index stale.
    const uint64_t revision = ProfileChangeCount();
    {
        std::lock_guard<std::mutex> lock(m_profileIndexLock);
        if (m_profileIndex && m_profileIndexRevision == revision)
            return m_profileIndex;
    }
    AuxRefArray<CToken> tokens;
    Snapshot(m_csProfileTokens, m_apProfileTokens, tokens);
    std::shared_ptr<ProfileIndex> index;
    try {
        index = std::make_shared<ProfileIndex>();
        for (uint64_t i = 0; i < tokens.Count(); ++i) {
            const char* uri = nullptr;
            if (SUCCEEDED(tokens[i]->GetTokenUrl(&uri)) && uri != nullptr)
                index->byUri.emplace(uri, tokens[i]);
            CToken_KV* token = AsProfileToken(tokens[i]);
            if (token == nullptr)
                continue;
            AuxRefPtr<CToken> held;
            held.Attach(static_cast<CToken*>(token));
            ProfileIndex::Profile& profile = index->profiles.emplace_back();
            const char* name = token->GetProfileName();
            profile.name = name != nullptr ? name : "";
            // The type as written in the configuration, in any case: the
            // token class was chosen by it without case too.
            const char* type = token->GetProfileType();
            const bool webAdapter = type != nullptr && String_CompareNoCase(type, "webadapter") == 0;
            MultiStringT urls;
            token->GetEnrollURLs(&urls);
            ForEachEntry(urls, [&](const char* url) {
                profile.urls.emplace_back(url);
                const uint32_t scheme = String_Find(url, 0, "//");
                if (!webAdapter || scheme == ZELK_STRING_NOTFOUND)
                    return true;
                const uint32_t path = String_Find(url, scheme + 2, "/");
                index->origins.append(url, path == ZELK_STRING_NOTFOUND ? std::strlen(url) : path);
                index->origins.push_back('\0');
                return true;
            });
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_profileIndexLock);
    // Kept only while current: a stale one would hold removed tokens.
    if (revision == ProfileChangeCount()) {
        m_profileIndex = index;
        m_profileIndexRevision = revision;
    }
    return index;
}

HRESULT CTokenMgr::GetProfileToken(const char* profile, CToken** token)
{
    if (token == nullptr)
        return E_INVALIDARG;
    *token = nullptr;
    if (profile == nullptr || *profile == '\0')
        return E_FAIL;
    WaitForAllMonitors();
    std::shared_ptr<const ProfileIndex> index = Profiles();
    if (!index)
        return E_OUTOFMEMORY;
    try {
        auto [first, last] = index->byUri.equal_range(std::string(kProfilePrefix) + profile);
        // The one among them in the token list, as GetOwnKVSTokenByName finds it.
        CriticalCodeSection lock(&m_csTokens);
        for (auto at = first; at != last; ++at) {
            for (uint64_t i = 0; i < m_apTokens.Count(); ++i) {
                CToken* listed = at->second;
                if (m_apTokens[i] == listed) {
                    listed->AddRef();
                    *token = listed;
                    return S_OK;
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return E_FAIL;
}

HRESULT CTokenMgr::GetProfileNameByID(const char* host, const char* profileId, char** profileName)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTokenMgr::GetProfileNameByID");
    if (host == nullptr || profileId == nullptr || profileName == nullptr)
        return trace.result = E_INVALIDARG;
    *profileName = nullptr;
    WaitForAllMonitors();
    IURLParser* parser = nullptr;
    if (FAILED(ZELK_CreateObject("zelkbase", ZELK_CLASS_URL_PARSER, IID_IURLParser, reinterpret_cast<void**>(&parser)))
        || parser == nullptr)
        return trace.result = E_INVALIDARG;
    if (FAILED(parser->parse(host))) {
        parser->Release();
        return trace.result = E_INVALIDARG;
    }
    std::shared_ptr<const ProfileIndex> index = Profiles();
    trace.result = index ? E_TOKEN_NOTFOUND : E_OUTOFMEMORY;
    for (size_t i = 0; index && i < index->profiles.size() && trace.result == E_TOKEN_NOTFOUND; ++i) {
        const ProfileIndex::Profile& profile = index->profiles[i];
        for (const std::string& url : profile.urls) {
            if (!ProfileURLMatches(parser, url.c_str(), profileId))
                continue;
            if (FAILED(String_Copy(profile.name.c_str(), profileName)))
                continue;
            SECTRACE_FormatLn("zelk", 3, "Found: host/profileid: [%s][%s] ==> Profile name: [%s]", host, profileId,
                              *profileName);
            trace.result = S_OK;
            break;
        }
    }
    parser->Release();
    return trace.result;
}

HRESULT CTokenMgr::GetAllConfiguredKVSURIs(char** origins)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTokenMgr::GetAllConfiguredKVSURIs");
    if (origins == nullptr)
        return trace.result = E_INVALIDARG;
    *origins = nullptr;
    WaitForAllMonitors();
    std::shared_ptr<const ProfileIndex> index = Profiles();
    if (!index)
        return trace.result = E_OUTOFMEMORY;
    const std::string& list = index->origins;
    auto* text = static_cast<char*>(sec_calloc(list.size() + 2, 1));
    if (text == nullptr)
        return trace.result = E_OUTOFMEMORY;
    std::memcpy(text, list.data(), list.size());
    *origins = text;
    return trace.result = S_OK;
}

HRESULT CTokenMgr::GetAllKVSTokens(unsigned long index, CToken_KV** token)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "CTokenMgr::GetAllKVSTokens");
    if (token == nullptr)
        return trace.result = E_INVALIDARG;
    WaitForAllMonitors();
    *token = nullptr;
    CToken* entry = nullptr;
    {
        CriticalCodeSection lock(&m_csProfileTokens);
        if (index < m_apProfileTokens.Count()) {
            entry = m_apProfileTokens[index];
            entry->AddRef();
        }
    }
    if (entry == nullptr)
        return trace.result = E_FAIL;
    *token = AsProfileToken(entry);
    entry->Release();
    return trace.result = *token != nullptr ? S_OK : E_FAIL;
}

}  // namespace ZELK::PSESVC
