#include "plist_root.h"

#include <unistd.h>

#include <algorithm>

#include "file_io.h"
#include "policy_values.h"
#include "zelk_escape_controls.h"
#include "zelk_policy_files.h"
#include "zelk_private_files.h"
#include "zelk_trace.h"

namespace kestrin::policy {
namespace {

// Paths a program reads are few (one per profile and setting group); past
// this many the cache starts again, so arbitrary paths cannot make it grow.
constexpr size_t kMaxCachedDicts = 4096;

}  // namespace

PlistRoot::PlistRoot(Options options, std::function<void()> onOutsideChange,
                     std::function<void(const std::string&)> onLooking)
    : m_options(std::move(options))
    , m_onOutsideChange(std::move(onOutsideChange))
    , m_onLooking(std::move(onLooking))
    , m_file(m_options.folder + "/" + kPlistFileName)
{}

PlistRoot::~PlistRoot()
{
    uint64_t watch;
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        watch = m_watch;
        m_watch = 0;
    }
    if (watch)
        change_watcher::RemoveWatch(watch);
}

void PlistRoot::OnOutsideChange()
{
    if (m_onOutsideChange)
        m_onOutsideChange();
}

void PlistRoot::StartWatch()
{
    std::lock_guard<std::mutex> guard(m_watchLock);
    if (m_watchTried)
        return;
    m_watchTried = true;
    change_watcher::AddWatch(m_options.folder, kPlistFileName, this, &m_watch);
}

HRESULT PlistRoot::Load()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return LoadLocked();
}

HRESULT PlistRoot::LoadLocked()
{
    if (m_loaded)
        return S_OK;
    m_loaded = true;
    ReplaceTreeLocked(NewDict());
    m_treeFromFile = false;
    if (!m_tree)
        return E_OUTOFMEMORY;
    runtime::Fd folder;
    if (m_options.createOnLoad)
        MakeFolderLocked(&folder);
    // Watching before reading leaves no gap in which a change could be missed.
    StartWatch();
    bool reloaded = false;
    HRESULT hr = RefreshLocked(&reloaded);
    if (FAILED(hr)) {
        // Unreadable or unparsable: served as empty, and never overwritten.
        if (!m_corrupt)
            m_faultLine = 0;
        m_corrupt = true;
        return hr;
    }
    if (m_lastBytes || !m_options.createOnLoad)
        return S_OK;
    // No file yet: the user's is created empty, under the lock file, unless
    // another process has just made one.
    FileLock lock;
    if (folder.get() < 0 || FAILED(lock.Lock(ZELK_InFolder(folder.get(), kPlistLockName), true)))
        return S_OK;
    hr = RefreshLocked(&reloaded);
    if (FAILED(hr) || m_lastBytes)
        return S_OK;
    std::string bytes;
    SaveLocked(m_tree.get(), &bytes);
    return S_OK;
}

bool PlistRoot::Unreadable(unsigned* fault, size_t* line, std::string* why)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    *fault = m_corrupt ? m_fault | (m_treeFromFile ? ZELK_POLICY_FILE_KEPT : 0) : 0;
    *line = m_corrupt ? m_faultLine : 0;
    if (why != nullptr)
        *why = m_corrupt && m_fault == ZELK_POLICY_FILE_UNTRUSTED ? m_faultWhy : std::string();
    return m_corrupt;
}

HRESULT PlistRoot::MakeFolderLocked(runtime::Fd* folder)
{
    // The whole way to the folder, the folder itself included, is judged
    // before anything is made there, and what is then made, narrowed or
    // locked is so in the folder judged and held. The folder and a file in
    // it are Kestrin's own: left wider by an older version or by hand, they
    // are narrowed, not refused.
    std::string why;
    const HRESULT hr = HoldFolder(m_options.folder, m_options.createOnLoad, folder, &why);
    if (!why.empty()) {
        UntrustedLocked(why);
        return E_ACCESSDENIED;
    }
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_FAIL;
    if (m_options.createOnLoad)
        NarrowFileIn(folder->get(), kPlistFileName, m_options.fileMode);
    return S_OK;
}

void PlistRoot::UntrustedLocked(const std::string& why)
{
    if (!m_corrupt || m_fault != ZELK_POLICY_FILE_UNTRUSTED || m_faultWhy != why)
        SECTRACE_FormatLn(kTraceModule, 1, "the settings file %s is neither read nor written: %s",
                          kestrin::runtime::TerminalText(m_file).c_str(), kestrin::runtime::TerminalText(why).c_str());
    // What was read before keeps serving; once the way is mended the file
    // is read afresh, whatever it holds.
    m_corrupt = true;
    m_fault = ZELK_POLICY_FILE_UNTRUSTED;
    m_faultWhy = why;
    m_faultLine = 0;
    m_lastBytes.reset();
}

void PlistRoot::ReplaceTreeLocked(PlistPtr tree)
{
    m_dicts.clear();
    m_subKeys.clear();
    m_tree = std::move(tree);
}

plist_t PlistRoot::DictLocked(const KeyPath& path)
{
    std::string key;
    for (const std::string& part : path) {
        key += part;
        key.push_back('\0');
    }
    auto found = m_dicts.find(key);
    if (found != m_dicts.end())
        return found->second;
    plist_t dict = WalkDict(m_tree.get(), path, false, nullptr);
    if (m_dicts.size() >= kMaxCachedDicts)
        m_dicts.clear();
    m_dicts.emplace(std::move(key), dict);
    return dict;
}

HRESULT PlistRoot::SaveLocked(plist_t tree, std::string* bytes)
{
    HRESULT hr = PlistToXml(tree, bytes);
    if (FAILED(hr))
        return hr;
    if (!m_held.Held())
        return E_FAIL;
    const std::string file = m_held.Path();
    RemoveStaleTemporaries(file, kStaleTemporarySeconds);
    hr = AtomicWrite(file, *bytes, m_options.fileMode);
    if (FAILED(hr))
        return hr;
    m_lastBytes = *bytes;
    m_corrupt = false;
    return S_OK;
}

HRESULT PlistRoot::RefreshLocked(bool* reloaded)
{
    *reloaded = false;
    std::string why;
    HRESULT hr = m_held.Open(m_file, &why);
    if (!why.empty()) {
        UntrustedLocked(why);
        return hr;
    }
    std::string bytes;
    if (hr == S_OK)
        hr = ReadWholeFile(m_held.Path(), &bytes);
    if (hr == S_FALSE) {
        if (m_lastBytes || m_corrupt) {
            PlistPtr empty = NewDict();
            if (!empty)
                return E_OUTOFMEMORY;
            *reloaded = m_lastBytes && !m_corrupt;
            ReplaceTreeLocked(std::move(empty));
            m_treeFromFile = false;
            m_lastBytes.reset();
            m_corrupt = false;
        }
        return S_OK;
    }
    if (FAILED(hr)) {
        m_fault = WhyNotRead(m_held.Held() ? m_held.Path() : m_file, hr);
        return hr;
    }
    if (m_lastBytes && *m_lastBytes == bytes)
        return m_corrupt ? E_FAIL : S_OK;
    PlistPtr tree;
    m_lastBytes = bytes;
    if (FAILED(ParsePlist(bytes, &tree))) {
        // The last good tree keeps serving reads; nothing may overwrite the file.
        m_corrupt = true;
        m_fault = bytes.empty() ? ZELK_POLICY_FILE_EMPTY : ZELK_POLICY_FILE_SYNTAX;
        m_faultLine = PlistFaultLine(bytes);
        return E_FAIL;
    }
    ReplaceTreeLocked(std::move(tree));
    m_treeFromFile = true;
    m_corrupt = false;
    *reloaded = true;
    return S_OK;
}

HRESULT PlistRoot::GetString(const KeyPath& path, const char* name, std::string* value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    plist_t entry = FindEntry(DictLocked(path), name);
    return ReadText(entry, value) ? S_OK : E_FAIL;
}

HRESULT PlistRoot::GetNumber(const KeyPath& path, const char* name, uint32_t* value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    plist_t entry = FindEntry(DictLocked(path), name);
    return ReadNumber(entry, value) ? S_OK : E_FAIL;
}

HRESULT PlistRoot::GetBinary(const KeyPath& path, const char* name, std::string* value)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    plist_t entry = FindEntry(DictLocked(path), name);
    return ReadData(entry, value) ? S_OK : E_FAIL;
}

bool PlistRoot::IsConfigured(const KeyPath& path, const char* name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    plist_t entry = FindEntry(DictLocked(path), name);
    return entry && plist_get_node_type(entry) != PLIST_DICT;
}

bool PlistRoot::SubKeyAt(const KeyPath& path, long index, std::string* name)
{
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLocked();
    plist_t dict = DictLocked(path);
    if (!dict)
        return false;
    auto found = m_subKeys.find(dict);
    if (found == m_subKeys.end()) {
        if (m_subKeys.size() >= kMaxCachedDicts)
            m_subKeys.clear();
        found = m_subKeys.emplace(dict, SubKeyIndex(dict)).first;
    }
    return found->second.At(index, name);
}

// Applies `change` to a copy of the current tree and saves it, all under the
// lock file, after loading whatever another process saved since our last look.
// `change` answers 1 when it had nothing to change (no save then). Only a saved
// tree replaces the one in memory, so memory and disk never disagree.
HRESULT PlistRoot::Modify(const std::function<HRESULT(plist_t top)>& change, bool* saved)
{
    *saved = false;
    bool reloaded = false;
    HRESULT hr;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        LoadLocked();
        runtime::Fd folder;
        hr = MakeFolderLocked(&folder);
        FileLock lock;
        if (SUCCEEDED(hr))
            hr = lock.Lock(ZELK_InFolder(folder.get(), kPlistLockName), true);
        if (SUCCEEDED(hr))
            hr = RefreshLocked(&reloaded);
        if (SUCCEEDED(hr)) {
            PlistPtr copy = CopyTree(m_tree.get());
            hr = copy ? change(copy.get()) : E_OUTOFMEMORY;
            if (hr == S_OK) {
                std::string bytes;
                hr = SaveLocked(copy.get(), &bytes);
                if (SUCCEEDED(hr)) {
                    ReplaceTreeLocked(std::move(copy));
                    m_treeFromFile = true;
                    *saved = true;
                }
            } else if (hr == S_FALSE) {
                hr = S_OK;
            }
        }
    }
    if (reloaded) {
        // Another process's change, merged here, no longer reaches the watcher
        // (the file now holds our save): everybody is told now, once, and that
        // covers this write too.
        OnOutsideChange();
        SignalAll();
        *saved = false;
    }
    return hr;
}

HRESULT PlistRoot::SetValue(const KeyPath& path, const char* name, PlistPtr value)
{
    if (!name)
        return E_INVALIDARG;
    plist_t raw = value.get();
    // A character that XML does not allow would make the whole file unreadable
    // to every standard reader: such a name or text is refused before anything
    // is stored.
    std::string text;
    if (raw && (!IsXmlText(name) || (ReadText(raw, &text) && !IsXmlText(text.c_str()))))
        return E_INVALIDARG;
    size_t created = 0;
    bool saved = false;
    HRESULT hr = Modify(
        [&](plist_t top) -> HRESULT {
            if (raw && !WalkDict(top, path, false, nullptr)
                && !std::all_of(path.begin(), path.end(), [](const std::string& c) { return IsXmlText(c.c_str()); }))
                return E_INVALIDARG;
            plist_t dict = WalkDict(top, path, raw != nullptr, &created);
            if (!dict)
                return raw ? E_FAIL : S_FALSE;
            if (!raw)
                return RemoveEntry(dict, name) ? S_OK : S_FALSE;
            PlistPtr copy = CopyTree(raw);
            if (!copy)
                return E_OUTOFMEMORY;
            SetEntry(dict, name, std::move(copy));
            return S_OK;
        },
        &saved);
    if (saved)
        Fire(&path, created);
    return hr;
}

HRESULT PlistRoot::DeleteSubkey(const KeyPath& path, const char* name)
{
    if (!name)
        return E_INVALIDARG;
    bool saved = false;
    HRESULT hr = Modify(
        [&](plist_t top) -> HRESULT {
            plist_t dict = WalkDict(top, path, false, nullptr);
            return dict && RemoveEntry(dict, name) ? S_OK : S_FALSE;
        },
        &saved);
    if (saved) {
        Fire(&path, 0);
        KeyPath child = path;
        child.emplace_back(name);
        Fire(&child, 0);
    }
    return hr;
}

void PlistRoot::OnLooking(const std::string& why)
{
    if (m_onLooking)
        m_onLooking(why);
}

void PlistRoot::OnFolderChanged()
{
    bool reloaded = false;
    bool refused = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_loaded)
            return;
        const bool corrupt = m_corrupt;
        const unsigned fault = m_fault;
        const size_t line = m_faultLine;
        const std::string why = m_faultWhy;
        RefreshLocked(&reloaded);
        // The values stay, but the listeners hear that the file can no
        // longer be read (or now for another reason): the program says so.
        refused = m_corrupt && (!corrupt || m_fault != fault || m_faultLine != line || m_faultWhy != why);
    }
    if (reloaded)
        OnOutsideChange();
    if (reloaded || refused)
        SignalAll();
}

void PlistRoot::SetCallback(const void* owner, const KeyPath& path, ZELK::ISignal* signal)
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    auto own = std::find_if(m_listeners.begin(), m_listeners.end(),
                            [&](const Listener& l) { return l.owner == owner && l.own; });
    if (own != m_listeners.end()) {
        if (signal) {
            own->signal = signal;
            own->path = path;
            return;
        }
        m_listeners.erase(own);
        return;
    }
    if (signal)
        m_listeners.push_back({m_nextListener++, owner, path, signal, true});
}

void PlistRoot::AddSignal(const void* owner, const KeyPath& path, ZELK::ISignal* signal)
{
    if (!signal)
        return;
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    for (const Listener& l : m_listeners) {
        if (l.owner == owner && !l.own && l.signal == signal)
            return;
    }
    m_listeners.push_back({m_nextListener++, owner, path, signal, false});
}

void PlistRoot::RemoveSignal(const void* owner, ZELK::ISignal* signal)
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.owner == owner && !l.own && l.signal == signal; });
}

void PlistRoot::SetOwnerPath(const void* owner, const KeyPath& path)
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    for (Listener& l : m_listeners) {
        if (l.owner == owner)
            l.path = path;
    }
}

void PlistRoot::RemoveOwner(const void* owner)
{
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    std::erase_if(m_listeners, [&](const Listener& l) { return l.owner == owner; });
}

void PlistRoot::SignalAll()
{
    Fire(nullptr, 0);
}

void PlistRoot::Fire(const KeyPath* changed, size_t created)
{
    // The lock stays held, so another thread's removal waits for the walk; a
    // signal that removes listeners on this thread is caught by the re-check.
    std::lock_guard<std::recursive_mutex> guard(m_listenerLock);
    std::vector<std::pair<uint64_t, ZELK::ISignal*>> due;
    for (const Listener& l : m_listeners) {
        if (!changed || IsEqualPath(l.path, *changed, created))
            due.emplace_back(l.id, l.signal);
    }
    for (const auto& entry : due) {
        uint64_t id = entry.first;
        bool present =
            std::any_of(m_listeners.begin(), m_listeners.end(), [id](const Listener& l) { return l.id == id; });
        if (present)
            entry.second->Signal();
    }
}

}  // namespace kestrin::policy
