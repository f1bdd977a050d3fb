/*
 * Keeps one record for each process that uses the service, and the connections each process has
 * open. ClientConnect counts a session in, ClientActive makes the process the calling thread's
 * active client, and ClientDisconnect counts the session out; the static StartApplication and
 * StopApplication act on that active client. A started connection sits in two lists, its client's
 * own and the service-wide one. Leaving the second gives up its temporary key and may start the
 * token's automatic logout. The client's lock is taken before the connection list's or the
 * connection's, and that order has to be kept.
 */
#include "model_clients.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_holders.h"
#include "zelk_proc_stat.h"
#include "zelk_strings.h"
#include "zelk_stringset.h"

namespace ZELK::PSESVC {
namespace {

CZELK_CLASS s_clientsClass("zelk", "zelk.clients", &CSingletonFactoryImpl<CModelClients>::New);
CZELK_CLASS s_connectionsClass("zelk", "zelk.connections", &CSingletonFactoryImpl<CModelApplicationConnections>::New);

// Incremented before use, so the first connection gets id 1.
std::atomic<unsigned> s_nextConnectionId {0};

// CModelClients::GetClient compares this value to tell a reused process id from the same process.
// It treats 0 as unknown and then skips the comparison.
uint64_t ProcStartTime(unsigned pid)
{
    return ZELK_ProcessStartTicks(static_cast<pid_t>(pid));
}

// Replaceable through SetStartTimeReader, and atomic because one thread may look up a client while
// another replaces the reader.
std::atomic<CModelClients::StartTimeFn> s_startTime {&ProcStartTime};

// The calling thread's active client, with one reference.
struct ActiveClient {
    CModelClient* client = nullptr;
    // Runs when the thread ends, so a thread that never disconnects still gives its reference
    // back.
    ~ActiveClient() { Set(nullptr); }
    // The new reference is taken before the old one is dropped, so setting the client that is
    // already active can't destroy it in between. The member changes before the Release, so code
    // run by that release already sees the new client.
    void Set(CModelClient* next)
    {
        if (next != nullptr)
            static_cast<IGUIModelClient*>(next)->AddRef();
        CModelClient* old = client;
        client = next;
        if (old != nullptr)
            static_cast<IGUIModelClient*>(old)->Release();
    }
};
thread_local ActiveClient t_active;

// Names one interface as the way to IUnknown, which the compiler needs wherever a class reaches
// IUnknown through more than one base.
IUnknown* Unknown(CModelApplicationConnection* c)
{
    return static_cast<IGUIModelApplicationConnection*>(c);
}

IUnknown* Unknown(CModelClient* c)
{
    return static_cast<IGUIModelClient*>(c);
}

// Frees a value through the type table for its index. A null value, or an index without a table,
// does nothing.
void FreeValue(unsigned int index, void* value)
{
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, index);
    if (value != nullptr && table != nullptr)
        table->free(value);
}

// Upper-cased copy for comparisons without regard to case (ASCII letters).
std::string Upper(const char* text)
{
    std::string s = text != nullptr ? text : "";
    // For example, 'c' becomes 'c' - 'a' + 'A' = 2 + 65 = 67, which is 'C'. The bytes of
    // multi-byte UTF-8 characters lie outside a to z and stay as they are.
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Connection

CModelApplicationConnection::~CModelApplicationConnection()
{
    sec_free(m_name);
    // A connection that went through UnregisterConnection has no key left here. For any other, the
    // reference is dropped without lowering the key's usage count.
    if (m_tempKey != nullptr)
        m_tempKey->Release();
    SetSelectedPCI(nullptr);
    FreeValue(SEC_TYPE_SET_OF_String, m_tokenURIs);
}

// The caller gets one reference. None is taken on client, so the client has to call LeaveClient
// before it goes away; its destructor does that through Stop.
HRESULT CModelApplicationConnection::New(CModelApplicationConnection** out, CModelClient* client, const wchar_t* name,
                                         const char* tokenURI)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CComObject<CModelApplicationConnection>* connection = nullptr;
    if (FAILED(CComObject<CModelApplicationConnection>::CreateInstance(&connection)))
        return E_OUTOFMEMORY;
    // CreateInstance delivers the object with a count of zero. With this reference in place, the
    // Release on the error path below destroys it.
    connection->AddRef();
    if (FAILED(String_Copy(name != nullptr ? name : L"", &connection->m_name))) {
        connection->Release();
        return E_OUTOFMEMORY;
    }
    connection->m_id = ++s_nextConnectionId;
    connection->m_client = client;
    connection->m_tokenURI.Set(tokenURI);
    *out = connection;
    return S_OK;
}

int CModelApplicationConnection::Compare(IGUIModelApplicationConnection* other)
{
    if (other == nullptr)
        return 1;
    return String_Compare(GetName(), other->GetName());
}

int CModelApplicationConnection::Compare(IGUIModelClient* client)
{
    if (client == nullptr)
        return 1;
    CModelClient* own = nullptr;
    if (FAILED(client->QueryInterface(IID_CModelClient, reinterpret_cast<void**>(&own))))
        return 1;
    // The client's own comparison is negated. For a connection of that client it gives -1, so this
    // gives 1: in a sorted list the client comes first and its connections follow.
    int result = -own->Compare(static_cast<IGUIModelApplicationConnection*>(this));
    Unknown(own)->Release();
    return result;
}

const wchar_t* CModelApplicationConnection::GetName()
{
    return m_name;
}

int64_t CModelApplicationConnection::GetUsageCount()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_usage;
}

// Fails with a null *out once LeaveClient has run. The reference is taken under the lock that
// LeaveClient also needs, so the client can't detach between the read and the AddRef.
HRESULT CModelApplicationConnection::GetClient(IGUIModelClient** out)
{
    if (out == nullptr)
        return E_POINTER;
    CriticalCodeSection lock(GetCriticalSection());
    *out = m_client;
    if (m_client == nullptr)
        return E_FAIL;
    (*out)->AddRef();
    return S_OK;
}

// Hands out the pointer without a reference, unlike GetClient, so the caller must have its own
// reason to know that the client stays alive.
CModelClient* CModelApplicationConnection::ClientOf()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_client;
}

void CModelApplicationConnection::LeaveClient()
{
    CriticalCodeSection lock(GetCriticalSection());
    m_client = nullptr;
}

// Gives S_OK with a null *out both when nothing is selected and when add_ref fails, so callers
// have to look at the pointer. A certificate handed out carries a reference that the caller must
// free.
HRESULT CModelApplicationConnection::GetSelectedPCI(PersonalCertificateInfo** out)
{
    if (out == nullptr)
        return E_POINTER;
    CriticalCodeSection lock(GetCriticalSection());
    *out = nullptr;
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo);
    if (m_selected != nullptr && table != nullptr && SUCCEEDED(table->add_ref(m_selected)))
        *out = m_selected;
    return S_OK;
}

HRESULT CModelApplicationConnection::SetSelectedPCI(PersonalCertificateInfo* certificate)
{
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_PersonalCertificateInfo);
    if (table == nullptr)
        return E_FAIL;
    // Counted up before the swap, so selecting the same certificate again never leaves it without
    // a reference.
    if (certificate != nullptr && FAILED(table->add_ref(certificate)))
        return E_FAIL;
    PersonalCertificateInfo* old = nullptr;
    {
        CriticalCodeSection lock(GetCriticalSection());
        old = m_selected;
        m_selected = certificate;
    }
    // Freed after the lock is gone, so the type's free function doesn't run under it.
    if (old != nullptr)
        table->free(old);
    return S_OK;
}

HRESULT CModelApplicationConnection::GetToken(const GUID& iid, void** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CriticalCodeSection lock(GetCriticalSection());
    // Empty, for instance, when no URI is set or SetTokenURI found no model for it.
    if (!m_token)
        return E_FAIL;
    return m_token->QueryInterface(iid, out);
}

const char* CModelApplicationConnection::GetTokenURI()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_tokenURI.Get();
}

// Ends the connection from its own side: first the client drops it, then the service-wide list. A
// second call finds no client, since LeaveClient has cleared it, and does nothing.
HRESULT CModelApplicationConnection::ConnectionClosed()
{
    // The two lists may hold the last references, so the object keeps itself alive until the
    // method ends.
    Unknown(this)->AddRef();
    CModelClient* client = nullptr;
    {
        CriticalCodeSection lock(GetCriticalSection());
        client = m_client;
        if (client != nullptr)
            Unknown(client)->AddRef();
    }
    // The connection's lock is free again by now. StopApplication takes the client's lock and then
    // the connection's, so calling it from inside the block above would reverse that order.
    if (client != nullptr) {
        client->StopApplication(this);
        CModelApplicationConnections::UnregisterConnection(this);
        Unknown(client)->Release();
    }
    Unknown(this)->Release();
    return S_OK;
}

HRESULT CModelApplicationConnection::SetPolicy(ZELK_IPolicy* application, ZELK_IPolicy* common)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_policyApplication = application;
    m_policyCommon = common;
    return S_OK;
}

HRESULT CModelApplicationConnection::GetPolicy(ZELK_IPolicy** application, ZELK_IPolicy** common)
{
    CriticalCodeSection lock(GetCriticalSection());
    // One pass per policy. A null output pointer means the caller doesn't want that one, and each
    // policy handed out carries its own reference.
    for (auto [out, held] :
         {std::pair {application, m_policyApplication.getObject()}, {common, m_policyCommon.getObject()}}) {
        if (out == nullptr)
            continue;
        *out = held;
        if (held != nullptr)
            held->AddRef();
    }
    return S_OK;
}

HRESULT CModelApplicationConnection::GetTokenURIs(SET_OF_String** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    const SEC_TYPE_TABLE* table = SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_String);
    if (table == nullptr)
        return E_FAIL;
    CriticalCodeSection lock(GetCriticalSection());
    // Having no list is a success with a null *out.
    if (m_tokenURIs == nullptr)
        return S_OK;
    void* copy = nullptr;
    // The caller gets a copy of its own, which stays valid when SetTokenURIs or
    // RemoveTokenURIsStartingWith changes the stored list.
    HRESULT hr = table->copy(m_tokenURIs, &copy);
    *out = static_cast<SET_OF_String*>(copy);
    return hr;
}

// Takes ownership of list, so the caller must not free it afterwards. Null clears the stored list.
void CModelApplicationConnection::SetTokenURIs(SET_OF_String* list)
{
    SET_OF_String* old = nullptr;
    {
        CriticalCodeSection lock(GetCriticalSection());
        old = m_tokenURIs;
        m_tokenURIs = list;
    }
    FreeValue(SEC_TYPE_SET_OF_String, old);
}

bool CModelApplicationConnection::HasTokenURIStartingWith(const char* prefix)
{
    CriticalCodeSection lock(GetCriticalSection());
    return SET_OF_String_contains_StartsWith(m_tokenURIs, prefix) != 0;
}

void CModelApplicationConnection::RemoveTokenURIsStartingWith(const char* prefix)
{
    CriticalCodeSection lock(GetCriticalSection());
    // Passed by address, so the helper can change the stored pointer as well as the entries.
    SET_OF_String_remove_StartsWith(&m_tokenURIs, prefix);
}

HRESULT CModelApplicationConnection::GetCertificateContainer(IGUIModelContainer** out)
{
    if (out == nullptr)
        return E_POINTER;
    CriticalCodeSection lock(GetCriticalSection());
    *out = m_certificates.getObject();
    if (*out != nullptr)
        (*out)->AddRef();
    return S_OK;
}

void CModelApplicationConnection::SetCertificateContainer(IGUIModelContainer* container)
{
    // The old container is released outside the lock: its last release
    // leaves the models it watched.
    CComPtr<CComIID<IGUIModelContainer, &IID_IGUIModelContainer>> old;
    // Locals are destroyed in reverse order: lock goes first, then old. Declaring them the other
    // way round would put the release back under the lock.
    CriticalCodeSection lock(GetCriticalSection());
    old = m_certificates;
    m_certificates = container;
}

HRESULT CModelApplicationConnection::GetPCI(SET_OF_PersonalCertificateInfo** out, SECAttribute*)
{
    if (out == nullptr)
        return E_POINTER;
    std::string uri = GetTokenURI();
    if (uri.empty())
        return S_OK;
    return ConnectionTokenPCI(uri.c_str(), out);
}

// Adding zero changes nothing and therefore raises no revision.
HRESULT CModelApplicationConnection::IncrementUsageCount(unsigned long n)
{
    if (n == 0)
        return S_OK;
    {
        CriticalCodeSection lock(GetCriticalSection());
        m_usage += static_cast<int64_t>(n);
    }
    NextRevision();
    return S_OK;
}

// The count isn't held at zero and can become negative, which is why StopApplication by name tests
// for <= 0.
HRESULT CModelApplicationConnection::DecrementUsageCount(unsigned long n)
{
    if (n == 0)
        return S_OK;
    {
        CriticalCodeSection lock(GetCriticalSection());
        m_usage -= static_cast<int64_t>(n);
    }
    NextRevision();
    return S_OK;
}

HRESULT CModelApplicationConnection::SetTokenURI(const char* uri)
{
    // Null and empty text mean the same: the URI and its model are cleared together under one
    // lock.
    if (uri == nullptr || *uri == '\0') {
        CriticalCodeSection lock(GetCriticalSection());
        m_tokenURI.Set(nullptr);
        m_token = nullptr;
        return S_OK;
    }
    IGUIModel* model = nullptr;
    // Looked up before the lock is taken, because the lookup calls into the token list. The result
    // code isn't needed: an unknown URI leaves model null and is stored without a model.
    ConnectionTokenModel(uri, &model);
    {
        CriticalCodeSection lock(GetCriticalSection());
        m_tokenURI.Set(uri);
        m_token = model;
    }
    // m_token holds a reference of its own, so the one from the lookup is given back.
    if (model != nullptr)
        model->Release();
    NextRevision();
    return S_OK;
}

HRESULT CModelApplicationConnection::SetToken(IGUIModel* token)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_token = token;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Client

CModelClient::~CModelClient()
{
    // A record dropped with connections still listed ends them.
    Stop();
    sec_free(m_name);
    sec_free(m_nameW);
}

HRESULT CModelClient::New(CModelClient** out, unsigned pid, const char* processPath)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CComObject<CModelClient>* client = nullptr;
    if (FAILED(CComObject<CModelClient>::CreateInstance(&client)))
        return E_OUTOFMEMORY;
    client->AddRef();
    client->m_pid = pid;
    // Remembered so that a later process with the same id can be told from this one.
    client->m_startTime = s_startTime.load()(pid);
    const char* name = processPath != nullptr ? processPath : "";
    // Keeps what follows the last slash: "/usr/bin/app" gives "app". A path without a slash is
    // kept whole, and one that ends in a slash gives an empty name.
    if (const char* slash = std::strrchr(name, '/'))
        name = slash + 1;
    String_Copy(name, &client->m_name);
    // Bytes that are no UTF-8 become replacement characters.
    String_Convert(name, &client->m_nameW, 0);
    // A failed conversion falls back to an empty wide name. If that copy fails too, the check
    // below reports out of memory.
    if (client->m_nameW == nullptr)
        String_Copy(L"", &client->m_nameW);
    if (client->m_name == nullptr || client->m_nameW == nullptr) {
        client->Release();
        return E_OUTOFMEMORY;
    }
    *out = client;
    return S_OK;
}

int CModelClient::Compare(IGUIModelClient* other)
{
    if (other == nullptr)
        return 1;
    int result = String_CompareNoCase(GetProcessName(), other->GetProcessName());
    if (result != 0)
        return result;
    unsigned mine = GetGetProcessID();
    unsigned theirs = other->GetGetProcessID();
    // Compared and not subtracted, because the ids are unsigned: 5 against 9 gives -1, and 9
    // against 5 gives 1.
    return mine < theirs ? -1 : (mine > theirs ? 1 : 0);
}

int CModelClient::Compare(IGUIModelApplicationConnection* connection)
{
    if (connection == nullptr)
        return 1;
    IGUIModelClient* client = nullptr;
    if (FAILED(connection->GetClient(&client)) || client == nullptr)
        return 1;
    int result = Compare(client);
    client->Release();
    // A client sorts before its own connections. For another client's connection the order of the
    // two clients decides, so each client's connections stay behind it and ahead of the next
    // client.
    return result == 0 ? -1 : result;
}

uint64_t CModelClient::GetApplicationCount()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_connections.Count();
}

// The name still belongs to the connection and isn't copied, so it is valid only while that
// connection exists. An index past the end gives null.
const wchar_t* CModelClient::GetApplication(unsigned long index)
{
    CriticalCodeSection lock(GetCriticalSection());
    return index < m_connections.Count() ? m_connections[index]->GetName() : nullptr;
}

// On success the connection is in both lists with a usage count of 1; on failure it is in neither.
HRESULT CModelClient::StartApplication(const char* name, const char* tokenURI, unsigned* connectionId,
                                       CModelApplicationConnection** out)
{
    if (out != nullptr)
        *out = nullptr;
    wchar_t* wide = nullptr;
    String_Convert(name != nullptr ? name : "", &wide, 0);
    HRESULT hr = S_OK;
    {
        // Held across both additions, so a Stop on another thread finds the connection either
        // fully entered or not there yet.
        CriticalCodeSection lock(GetCriticalSection());
        CModelApplicationConnection* connection = nullptr;
        hr = CModelApplicationConnection::New(&connection, this, wide != nullptr ? wide : L"", tokenURI);
        if (SUCCEEDED(hr)) {
            if (connectionId != nullptr)
                *connectionId = connection->GetConnectionId();
            connection->IncrementUsageCount(1);
            hr = m_connections.Add(connection);
            if (SUCCEEDED(hr)) {
                // New has stored the URI text already; this call finds the token model that
                // belongs to it.
                connection->SetTokenURI(tokenURI);
                hr = CModelApplicationConnections::RegisterConnection(connection);
                // Undoes the Add above. The lock has been held since then, so the new connection
                // is still the last element.
                if (FAILED(hr))
                    m_connections.Delete(m_connections.Count() - 1);
            }
            // The reference from New either goes to the caller or is given back here, in which
            // case the lists alone keep the connection alive.
            if (SUCCEEDED(hr) && out != nullptr)
                *out = connection;
            else
                Unknown(connection)->Release();
        }
    }
    sec_free(wide);
    if (FAILED(hr))
        return hr;
    NextRevision();
    return S_OK;
}

// Ends one use of the connection whose name and URI both match. With a usage count of 2, the first
// call leaves 1 and keeps the connection; the second reaches 0 and takes it out of both lists. No
// match is still a success.
HRESULT CModelClient::StopApplication(const char* name, const char* tokenURI)
{
    const char* uri = tokenURI != nullptr ? tokenURI : "kerberos:";
    wchar_t* wide = nullptr;
    String_Convert(name != nullptr ? name : "", &wide, 0);
    {
        CriticalCodeSection lock(GetCriticalSection());
        for (uint64_t i = 0; wide != nullptr && i < m_connections.Count(); ++i) {
            CModelApplicationConnection* connection = m_connections[i];
            if (String_Compare(connection->GetName(), wide) != 0 || std::strcmp(connection->GetTokenURI(), uri) != 0)
                continue;
            connection->DecrementUsageCount(1);
            if (connection->GetUsageCount() <= 0) {
                // Deleting the list entry may drop a last reference, and the connection is still
                // needed for the two calls that follow.
                Unknown(connection)->AddRef();
                m_connections.Delete(i);
                connection->LeaveClient();
                CModelApplicationConnections::UnregisterConnection(connection);
                Unknown(connection)->Release();
            }
            // One call ends one use, even if several connections match.
            break;
        }
    }
    sec_free(wide);
    NextRevision();
    return S_OK;
}

// Removes exactly this connection, whatever its usage count, and leaves the service-wide list to
// the caller: ConnectionClosed unregisters it next. A connection that isn't listed is no error.
HRESULT CModelClient::StopApplication(CModelApplicationConnection* connection)
{
    {
        CriticalCodeSection lock(GetCriticalSection());
        for (uint64_t i = 0; i < m_connections.Count(); ++i) {
            if (m_connections[i] == connection) {
                Unknown(connection)->AddRef();
                m_connections.Delete(i);
                connection->LeaveClient();
                Unknown(connection)->Release();
                break;
            }
        }
    }
    NextRevision();
    return S_OK;
}

// Ends all connections of this client, whatever their usage counts. It may run more than once, for
// instance on disconnect and again from the destructor; the later call finds the list empty.
HRESULT CModelClient::Stop()
{
    // Called before the client's lock is taken, so the temporary key code doesn't start out under
    // it.
    TempKeysClientStop(this);
    CriticalCodeSection lock(GetCriticalSection());
    while (m_connections.Count() > 0) {
        CModelApplicationConnection* connection = m_connections[m_connections.Count() - 1];
        Unknown(connection)->AddRef();
        m_connections.Delete(m_connections.Count() - 1);
        connection->LeaveClient();
        // Brings a count of 3 to 0 in one step. Zero or less is left alone, as the parameter is
        // unsigned and a negative count would turn into a huge one.
        int64_t usage = connection->GetUsageCount();
        if (usage > 0)
            connection->DecrementUsageCount(static_cast<unsigned long>(usage));
        CModelApplicationConnections::UnregisterConnection(connection);
        Unknown(connection)->Release();
    }
    return S_OK;
}

HRESULT CModelClient::SetURL(const char* text)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_url.Set(text);
    return S_OK;
}

HRESULT CModelClient::SetAction(const char* text)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_action.Set(text);
    return S_OK;
}

HRESULT CModelClient::SetDescription(const char* text)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_description.Set(text);
    return S_OK;
}

const char* CModelClient::GetURL()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_url.Get();
}

const char* CModelClient::GetAction()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_action.Get();
}

const char* CModelClient::GetDescription()
{
    CriticalCodeSection lock(GetCriticalSection());
    return m_description.Get();
}

HRESULT CModelClient::SetCredUi(ICredUI* dialog)
{
    CriticalCodeSection lock(GetCriticalSection());
    m_dialog = dialog;
    return S_OK;
}

HRESULT CModelClient::GetCredUi(ICredUI** out)
{
    if (out == nullptr)
        return E_POINTER;
    CriticalCodeSection lock(GetCriticalSection());
    *out = m_dialog;
    if (*out != nullptr)
        (*out)->AddRef();
    return S_OK;
}

bool CModelClient::IsInProcessList(const char* list)
{
    // Empty text is ruled out first, because searching for an empty name would succeed at position
    // 0 of any list.
    if (list == nullptr || *list == '\0' || m_name == nullptr || *m_name == '\0')
        return false;
    return Upper(list).find(Upper(m_name)) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Client list

void CModelClients::SetStartTimeReader(StartTimeFn reader)
{
    // Null restores the default reader. Existing records keep the start time they were created
    // with and are compared with what the new reader returns.
    s_startTime.store(reader != nullptr ? reader : &ProcStartTime);
}

HRESULT CModelClients::Existing(CModelClients** out)
{
    // The list exists once a connect created it; nothing here creates it.
    ZELK::CriticalCodeSection lock(&s_cs);
    if (s_pThis == nullptr)
        return E_FAIL;
    // Taken while s_cs is held, so that reading the pointer and referencing the object are one
    // step.
    s_pThis->AddRef();
    *out = s_pThis;
    return S_OK;
}

// Compares addresses only and never looks into the record that client points to.
bool CModelClients::IsListed(CModelClient* client)
{
    CriticalCodeSection lock(GetCriticalSection());
    for (uint64_t i = 0; i < m_elements.Count(); ++i)
        if (m_elements[i] == client)
            return true;
    return false;
}

// Finds the record for pid or creates one, and gives the caller a reference either way. Passing
// firstSession also counts a session, as ClientConnect does; ClientActive passes none and leaves
// the count alone.
HRESULT CModelClients::GetClient(const char* process, unsigned pid, CModelClient** out, bool* firstSession)
{
    *out = nullptr;
    CModelClient* gone = nullptr;
    {
        CriticalCodeSection lock(GetCriticalSection());
        for (uint64_t i = 0; i < m_elements.Count(); ++i) {
            CModelClient* client = m_elements[i];
            if (client->GetGetProcessID() != pid)
                continue;
            uint64_t started = s_startTime.load()(pid);
            // The record is replaced only if both times are known and differ. A stored 500 against
            // 900 now means a new process; if either is 0, the record is kept.
            if (started != 0 && client->GetStartTime() != 0 && started != client->GetStartTime()) {
                // The id belongs to a new process: the old record goes.
                Unknown(client)->AddRef();
                m_elements.Delete(i);
                gone = client;
                break;
            }
            Unknown(client)->AddRef();
            *out = client;
            // A count of 0 becomes 1 and reports true, which also covers a record that
            // ClientActive made before the first connect. A count of 1 becomes 2 and reports
            // false.
            if (firstSession != nullptr)
                *firstSession = ++client->m_sessions == 1;
            return S_OK;
        }
        // Reached when no record has this id or the old one has just been taken out.
        HRESULT hr = CModelClient::New(out, pid, process);
        if (SUCCEEDED(hr)) {
            hr = m_elements.Add(*out);
            if (FAILED(hr)) {
                Unknown(*out)->Release();
                *out = nullptr;
            } else if (firstSession != nullptr) {
                *firstSession = ++(*out)->m_sessions == 1;
            }
        }
        if (gone == nullptr)
            return hr;
        if (FAILED(hr)) {
            gone->Stop();
            Unknown(gone)->Release();
            return hr;
        }
    }
    // The list lock is free here and the new record is already listed, so other threads can look
    // up clients while the old record's connections are ended.
    gone->Stop();
    Unknown(gone)->Release();
    NextRevision();
    return S_OK;
}

HRESULT CModelClients::ClientConnect(const char* process, unsigned int pid)
{
    CModelClients* clients = nullptr;
    HRESULT hr = CSingletonFactoryImpl<CModelClients>::New(&clients);
    if (FAILED(hr))
        return hr;
    CModelClient* client = nullptr;
    bool first = false;
    hr = clients->GetClient(process, pid, &client, &first);
    if (SUCCEEDED(hr)) {
        // Further sessions only change a counter, so they raise no revision.
        if (first)
            clients->NextRevision();
        Unknown(client)->Release();
    }
    clients->Release();
    return hr;
}

// The session ends on the record that counted it: found, counted down and,
// at its last session, taken from the list in one step, so that a connect
// of the same process never counts on a record on its way out. A process
// without a record has nothing to end.
HRESULT CModelClients::ClientDisconnect(const char*, unsigned int pid)
{
    CModelClients* clients = nullptr;
    if (FAILED(Existing(&clients)))
        return E_FAIL;
    // Clears the calling thread's client only. Other threads keep their reference until
    // ClientActive or GetActiveClient finds the record unlisted.
    t_active.Set(nullptr);
    CModelClient* last = nullptr;
    {
        CriticalCodeSection lock(clients->GetCriticalSection());
        for (uint64_t i = 0; i < clients->m_elements.Count(); ++i) {
            CModelClient* client = clients->m_elements[i];
            if (client->GetGetProcessID() != pid)
                continue;
            // A record made by ClientActive may have no session counted. The test keeps its
            // counter from going below zero, and the record is still removed below.
            if (client->m_sessions > 0)
                --client->m_sessions;
            if (client->m_sessions == 0) {
                Unknown(client)->AddRef();
                clients->m_elements.Delete(i);
                last = client;
            }
            break;
        }
    }
    // Stop takes the client's lock and calls into other lists, so it runs after the client list's
    // lock is released. The reference taken above keeps the record alive until then.
    if (last != nullptr) {
        last->Stop();
        clients->NextRevision();
        Unknown(last)->Release();
    }
    clients->Release();
    return S_OK;
}

HRESULT CModelClients::ClientActive(const char* process, unsigned int pid)
{
    CModelClients* clients = nullptr;
    if (FAILED(Existing(&clients)))
        return E_FAIL;
    HRESULT hr = S_OK;
    CModelClient* active = t_active.client;
    // The thread's client is reused while it has the same process id and is still listed.
    // Otherwise GetClient finds or creates the record, without counting a session.
    if (active == nullptr || active->GetGetProcessID() != pid || !clients->IsListed(active)) {
        CModelClient* client = nullptr;
        hr = clients->GetClient(process, pid, &client);
        if (SUCCEEDED(hr)) {
            t_active.Set(client);
            // The thread's slot has taken its own reference, so the one from GetClient is given
            // back.
            Unknown(client)->Release();
        }
    }
    clients->Release();
    return hr;
}

// Having no active client is no error: the result is S_OK with a null *out, which is why the two
// callers below test the pointer as well as the code.
HRESULT CModelClients::GetActiveClient(CModelClient** out)
{
    if (out == nullptr)
        return E_POINTER;
    CModelClients* clients = nullptr;
    if (FAILED(Existing(&clients)))
        return E_FAIL;
    *out = nullptr;
    CModelClient* active = t_active.client;
    if (active != nullptr && !clients->IsListed(active)) {
        // A record no longer listed is no thread's active client.
        t_active.Set(nullptr);
        active = nullptr;
    }
    if (active != nullptr) {
        Unknown(active)->AddRef();
        *out = active;
    }
    clients->Release();
    return S_OK;
}

HRESULT CModelClients::StartApplication(const char* name, const char* tokenURI, unsigned* connectionId,
                                        CModelApplicationConnection** out)
{
    CModelClient* client = nullptr;
    if (FAILED(GetActiveClient(&client)) || client == nullptr)
        return E_FAIL;
    HRESULT hr = client->StartApplication(name, tokenURI, connectionId, out);
    Unknown(client)->Release();
    return hr;
}

HRESULT CModelClients::StopApplication(const char* name, const char* tokenURI)
{
    CModelClient* client = nullptr;
    if (FAILED(GetActiveClient(&client)) || client == nullptr)
        return E_FAIL;
    HRESULT hr = client->StopApplication(name, tokenURI);
    Unknown(client)->Release();
    return hr;
}

// ---------------------------------------------------------------------------
// Connection list

HRESULT CModelApplicationConnections::RegisterConnection(CModelApplicationConnection* connection)
{
    if (connection == nullptr)
        return E_INVALIDARG;
    CModelApplicationConnections* connections = nullptr;
    // Creates the list on first use, whereas UnregisterConnection and GetConnection only work on
    // one that exists.
    HRESULT hr = CSingletonFactoryImpl<CModelApplicationConnections>::New(&connections);
    if (FAILED(hr))
        return hr;
    {
        CriticalCodeSection lock(connections->GetCriticalSection());
        hr = connections->m_elements.Add(connection);
    }
    // Raised after the block has ended, so that the list's lock taken there isn't held during the
    // call.
    if (SUCCEEDED(hr))
        connections->NextRevision();
    connections->Release();
    return hr;
}

// Takes the connection off the service-wide list and does the follow-up work once: a connection
// that is no longer listed gives S_OK and nothing else happens.
HRESULT CModelApplicationConnections::UnregisterConnection(CModelApplicationConnection* connection)
{
    CModelApplicationConnections* connections = nullptr;
    {
        ZELK::CriticalCodeSection lock(&s_cs);
        if (s_pThis == nullptr)
            return E_FAIL;
        s_pThis->AddRef();
        connections = s_pThis;
    }
    bool removed = false;
    bool shared = false;
    std::string uri;
    {
        CriticalCodeSection lock(connections->GetCriticalSection());
        for (uint64_t i = 0; i < connections->m_elements.Count(); ++i) {
            if (connections->m_elements[i] == connection) {
                // Keeps the connection alive after its entry is deleted, as its URI and temporary
                // key are still needed below.
                Unknown(connection)->AddRef();
                connections->m_elements.Delete(i);
                removed = true;
                break;
            }
        }
        if (removed) {
            uri = connection->GetTokenURI();
            // Searched after the removal, so the connection can't match itself. With two
            // connections on one token, the first to go finds shared true; the second finds it
            // false and starts the logout.
            for (uint64_t i = 0; i < connections->m_elements.Count(); ++i)
                if (uri == connections->m_elements[i]->GetTokenURI())
                    shared = true;
        }
    }
    if (removed) {
        connections->NextRevision();
        IUnknown* key = nullptr;
        {
            CriticalCodeSection lock(connection->GetCriticalSection());
            // Swapped out under the connection's lock, so the key and its reference are handed on
            // once and the destructor finds none.
            std::swap(key, connection->m_tempKey);
        }
        if (key != nullptr)
            TempKeyConnectionGone(key);
        // uri is a copy made under the list lock, so it can be used here after that lock is gone.
        // A connection without a URI has no token to log out.
        if (!shared && !uri.empty())
            StartTokenAutoLogout(uri.c_str());
        Unknown(connection)->Release();
    }
    connections->Release();
    return S_OK;
}

// Fails with a null *out if no list exists yet or the id isn't listed; a connection that was
// unregistered can no longer be found by its id.
HRESULT CModelApplicationConnections::GetConnection(unsigned id, CModelApplicationConnection** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CModelApplicationConnections* connections = nullptr;
    {
        ZELK::CriticalCodeSection lock(&s_cs);
        if (s_pThis == nullptr)
            return E_FAIL;
        s_pThis->AddRef();
        connections = s_pThis;
    }
    HRESULT hr = E_FAIL;
    {
        CriticalCodeSection lock(connections->GetCriticalSection());
        for (uint64_t i = 0; i < connections->m_elements.Count(); ++i) {
            if (connections->m_elements[i]->GetConnectionId() == id) {
                *out = connections->m_elements[i];
                // Referenced while the list is locked, so an unregister on another thread can't
                // release the connection before the caller has it.
                Unknown(*out)->AddRef();
                hr = S_OK;
                break;
            }
        }
    }
    connections->Release();
    return hr;
}

}  // namespace ZELK::PSESVC
