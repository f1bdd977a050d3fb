/*
 * Presents several policy objects as one: reads are sent to a member chosen per value name, and
 * writes pass a check on the members ahead of the writer. Opening a child opens it in each member
 * and layers the results in the same order with the same write position. The chain hooks itself to
 * its members on the first enumeration or registration; from then on a member's change reaches
 * Signal, which marks the cached sub-key names stale and passes the change on. Chains must be made
 * through New, because the other methods rely on a filled member array and a count of at least
 * one.
 */
#include "policy_chain.h"

#include <algorithm>
#include <new>
#include <unordered_set>

#include "policy_values.h"

namespace kestrin::policy {

namespace {
// Shared by the walk and by OpenSubKey: cached names have at most 511 characters, so they fit
// OpenSubKey's buffer uncut.
constexpr long kNameBuffer = 512;
}  // namespace

ZELK_Policy_Chain::~ZELK_Policy_Chain()
{
    // Members may outlive this chain (a temporary clone hooks its caller's
    // object): none may call this chain's signal once it is gone.
    for (ZELK_IPolicy_Internal* member : m_hookedMembers) {
        // Unhook before releasing, as the release may drop the last reference to the member.
        member->RemoveSignal(this);
        member->Release();
    }
}

HRESULT ZELK_Policy_Chain::New(ZELK_IPolicy** policies, unsigned long count, unsigned long writePosition,
                               ZELK_IPolicy** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (!policies || count == 0 || count > kMaxMembers)
        return E_INVALIDARG;
    // With two members the positions 0 and 1 pass and 2 is refused.
    if (writePosition != ZELK_POLICY_NO_WRITE && writePosition >= count)
        return E_INVALIDARG;
    CComObject<ZELK_Policy_Chain>* chain = nullptr;
    HRESULT hr = CComObject<ZELK_Policy_Chain>::CreateInstance(&chain);
    if (FAILED(hr))
        return hr;
    // This reference becomes the caller's through `out`; on a NULL member it is released instead,
    // which destroys the partly filled chain.
    chain->AddRef();
    for (unsigned long i = 0; i < count; ++i) {
        if (!policies[i]) {
            chain->Release();
            return E_INVALIDARG;
        }
        chain->m_members[i] = policies[i];
    }
    chain->m_count = count;
    chain->m_write = writePosition;
    // The chain reports the name and path of its write member, or those of the first member when
    // it is read-only.
    chain->m_pathPosition = writePosition == ZELK_POLICY_NO_WRITE ? 0 : writePosition;
    *out = static_cast<ZELK_IPolicy*>(chain);
    return S_OK;
}

HRESULT ZELK_Policy_Chain::New(ZELK_IPolicy* first, ZELK_IPolicy* second, unsigned long writePosition,
                               ZELK_IPolicy** out)
{
    ZELK_IPolicy* members[] = {first, second};
    return New(members, 2, writePosition, out);
}

// The last member is not asked whether it holds the value; it answers for values nobody holds.
// With three members, 0 and 1 are asked and 2 is the fallback.
ZELK_IPolicy* ZELK_Policy_Chain::Reader(const char* name)
{
    for (unsigned long i = 0; i + 1 < m_count; ++i) {
        if (m_members[i]->IsConfigured(name))
            return m_members[i];
    }
    return m_members[m_count - 1];
}

bool ZELK_Policy_Chain::HeldBeforeWriter(const char* name)
{
    // Only members ahead of the writer count: with the writer at 1 of three, member 0 can block a
    // write but member 2 cannot. The bound on `m_count` keeps the loop inside the array when there
    // is no writer.
    for (unsigned long i = 0; i < m_write && i < m_count; ++i) {
        if (m_members[i]->IsConfigured(name))
            return true;
    }
    return false;
}

void ZELK_Policy_Chain::HookMembers()
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    if (m_hooked)
        return;
    // Set before the loop, so hooking is tried once only; a member that refused is not asked
    // again.
    m_hooked = true;
    for (unsigned long i = 0; i < m_count; ++i) {
        ZELK_IPolicy_Internal* member = nullptr;
        if (FAILED(m_members[i]->QueryInterface(IID_ZELK_IPolicy_Internal, reinterpret_cast<void**>(&member))))
            continue;
        // Members that cannot signal (memory and INI stores) are not kept.
        bool kept = false;
        if (SUCCEEDED(member->AddSignal(this))) {
            try {
                m_hookedMembers.push_back(member);
                kept = true;
            } catch (const std::bad_alloc&) {
                // The destructor unhooks only the members on the list, so one that could not be
                // listed must be unhooked now.
                member->RemoveSignal(this);
            }
        }
        if (!kept)
            member->Release();
    }
}

const char* ZELK_Policy_Chain::GetName()
{
    return m_members[m_pathPosition]->GetName();
}
const char* ZELK_Policy_Chain::GetPath()
{
    return m_members[m_pathPosition]->GetPath();
}

int ZELK_Policy_Chain::Bind(const char* path)
{
    if (!path)
        return E_INVALIDARG;
    for (unsigned long i = 0; i < m_count; ++i)
        m_members[i]->Bind(path);
    return S_OK;
}

int ZELK_Policy_Chain::Bind(const char*, signed char)
{
    return E_NOTIMPL;
}

bool ZELK_Policy_Chain::IsConfigured(const char* name)
{
    for (unsigned long i = 0; i < m_count; ++i) {
        if (m_members[i]->IsConfigured(name))
            return true;
    }
    return false;
}

// Indexes the merged list: members holding A, B and B, C give A, B, C, so index 2 is C. An index
// outside the list gives S_FALSE with an empty name.
int ZELK_Policy_Chain::EnumSubKey(long index, char* name, long size)
{
    if (!name || size <= 0)
        return E_INVALIDARG;
    // Emptied first so that each later failure leaves an empty name, which is what OpenSubKey
    // tests instead of the result.
    name[0] = '\0';
    // Hooked before the walk, because a change made between a walk and a later hooking would go
    // unnoticed and leave the list outdated.
    HookMembers();
    std::lock_guard<std::mutex> guard(m_enumLock);
    // Cleared before the walk: a change reported meanwhile makes the next call walk again.
    if (m_stale.exchange(false)) {
        try {
            std::vector<std::string> names;
            // Each name once, the first member's first: found by hash, not
            // by comparing with every name before it.
            std::unordered_set<std::string> seen;
            for (unsigned long i = 0; i < m_count; ++i) {
                for (long k = 0;; ++k) {
                    char buffer[kNameBuffer] = {};
                    if (m_members[i]->EnumSubKey(k, buffer, kNameBuffer) != S_OK || !buffer[0])
                        break;
                    buffer[kNameBuffer - 1] = '\0';
                    if (seen.emplace(buffer).second)
                        names.emplace_back(buffer);
                }
            }
            // Replaced only after a complete walk, so running out of memory midway leaves the old
            // list whole.
            m_subKeys = std::move(names);
        } catch (const std::bad_alloc&) {
            // The flag was cleared above; setting it again makes the next call retry instead of
            // serving the old list.
            m_stale = true;
            return E_OUTOFMEMORY;
        }
    }
    if (index < 0 || static_cast<unsigned long>(index) >= m_subKeys.size())
        return S_FALSE;
    CopyName(m_subKeys[static_cast<size_t>(index)], name, size);
    return S_OK;
}

int ZELK_Policy_Chain::CreateSubKey(const char*, signed char, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}

int ZELK_Policy_Chain::OpenSubKey(long index, ZELK_IPolicy** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    char buffer[kNameBuffer] = {};
    EnumSubKey(index, buffer, kNameBuffer);
    if (!buffer[0])
        return S_FALSE;
    // The index is turned into a name first, since the same index may mean different sub-keys in
    // different members.
    return OpenChild(buffer, 0, out);
}

bool ZELK_Policy_Chain::IsChild(const char* name)
{
    for (unsigned long i = 0; i < m_count; ++i) {
        if (m_members[i]->IsChild(name))
            return true;
    }
    return false;
}

int ZELK_Policy_Chain::OpenChild(const char* name, unsigned flags, ZELK_IPolicy** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    if (!name)
        return E_INVALIDARG;
    ZELK_IPolicy* children[kMaxMembers] = {};
    for (unsigned long i = 0; i < m_count; ++i)
        m_members[i]->OpenChild(name, flags, &children[i]);
    // New refuses NULL members, so a single member that yields no child makes the whole call fail.
    HRESULT hr = New(children, m_count, m_write, out);
    // The references obtained from the members are dropped whether or not New succeeded; slots
    // past `m_count` are still NULL.
    for (ZELK_IPolicy* child : children) {
        if (child)
            child->Release();
    }
    return hr;
}

// With a writer, a name is either changeable or from policy, depending on the members ahead of the
// writer. Without one, both this and IsFromPolicy are false.
bool ZELK_Policy_Chain::IsChangeable(const char* name)
{
    return HasWriter() && !HeldBeforeWriter(name);
}
bool ZELK_Policy_Chain::IsFromPolicy(const char* name)
{
    return HasWriter() && HeldBeforeWriter(name);
}

int ZELK_Policy_Chain::GetString(const char* name, char** value)
{
    return Reader(name)->GetString(name, value);
}
unsigned ZELK_Policy_Chain::GetDWORD(const char* name)
{
    return Reader(name)->GetDWORD(name);
}
int ZELK_Policy_Chain::GetBinary(const char* name, OctetString** value)
{
    return Reader(name)->GetBinary(name, value);
}

// The value setters share this check, so a value held ahead of the writer gives E_ACCESSDENIED and
// the write member is not called.
int ZELK_Policy_Chain::SetString(const char* name, const char* value)
{
    if (!IsChangeable(name))
        return E_ACCESSDENIED;
    return m_members[m_write]->SetString(name, value);
}

int ZELK_Policy_Chain::SetDWORD(const char* name, unsigned value)
{
    if (!IsChangeable(name))
        return E_ACCESSDENIED;
    return m_members[m_write]->SetDWORD(name, value);
}

int ZELK_Policy_Chain::SetBinary(const char* name, OctetString* value)
{
    if (!IsChangeable(name))
        return E_ACCESSDENIED;
    return m_members[m_write]->SetBinary(name, value);
}

// Needs a writer but does not ask the members ahead of it. Only the write member is told to
// delete; sub-keys of that name elsewhere are left alone.
int ZELK_Policy_Chain::DeleteSubkey(const char* name)
{
    if (!HasWriter())
        return E_ACCESSDENIED;
    return m_members[m_write]->DeleteSubkey(name);
}

int ZELK_Policy_Chain::SetConfigPath(const char*)
{
    return E_NOTIMPL;
}

// Manages a single slot: a new callback replaces the previous one, and NULL clears the slot,
// succeeding even if it was already empty.
int ZELK_Policy_Chain::RegisterCallback(ZELK::ISignal* callback)
{
    HookMembers();
    std::lock_guard<std::recursive_mutex> guard(m_signalLock);
    auto own =
        std::find_if(m_registrations.begin(), m_registrations.end(), [](const Registration& r) { return r.own; });
    if (own != m_registrations.end()) {
        if (callback) {
            // The id stays the same, so a Signal pass on this thread that has yet to reach this
            // slot calls the new callback.
            own->signal = callback;
        } else {
            m_registrations.erase(own);
        }
        return S_OK;
    }
    if (!callback)
        return S_OK;
    try {
        m_registrations.push_back({m_nextRegistration++, callback, true});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

int ZELK_Policy_Chain::SetWriteThrough(signed char)
{
    return S_OK;
}
int ZELK_Policy_Chain::BindTemplate(const char*)
{
    return E_NOTIMPL;
}

int ZELK_Policy_Chain::GetDWORD(const char* name, unsigned* value)
{
    if (!value)
        return E_POINTER;
    *value = GetDWORD(name);
    return S_OK;
}

int ZELK_Policy_Chain::AddSignal(ZELK::ISignal* signal)
{
    if (!signal)
        return E_INVALIDARG;
    HookMembers();
    std::lock_guard<std::recursive_mutex> guard(m_signalLock);
    for (const Registration& r : m_registrations) {
        // The slot of RegisterCallback is not counted as a duplicate, so an object registered both
        // ways is signalled twice.
        if (!r.own && r.signal == signal)
            return S_FALSE;
    }
    try {
        m_registrations.push_back({m_nextRegistration++, signal, false});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Succeeds even when `signal` was not registered, and leaves the RegisterCallback slot alone even
// if it holds the same object.
int ZELK_Policy_Chain::RemoveSignal(ZELK::ISignal* signal)
{
    std::lock_guard<std::recursive_mutex> guard(m_signalLock);
    std::erase_if(m_registrations, [signal](const Registration& r) { return !r.own && r.signal == signal; });
    return S_OK;
}

void ZELK_Policy_Chain::Signal()
{
    // Set before the callbacks run, so that one which enumerates sub-keys gets a fresh walk.
    m_stale = true;
    std::lock_guard<std::recursive_mutex> guard(m_signalLock);
    // Ids are collected first because a callback may change the vector and invalidate iterators.
    // If 1, 2 and 3 are due and the callback of 1 removes 2, then 2 is not found and 3 is still
    // called. Registrations added meanwhile wait for the next signal.
    std::vector<uint64_t> due;
    try {
        for (const Registration& r : m_registrations)
            due.push_back(r.id);
    } catch (const std::bad_alloc&) {
        return;
    }
    for (uint64_t id : due) {
        // A signalled callback may have removed registrations on this thread.
        auto it = std::find_if(m_registrations.begin(), m_registrations.end(),
                               [id](const Registration& r) { return r.id == id; });
        if (it != m_registrations.end())
            it->signal->Signal();
    }
}

}  // namespace kestrin::policy
