/*
 * Implements the policy interface over two stores that need no preference root. The memory store
 * passes named values to its records and uses the path only to report it. The file store looks
 * values up in the section named by its path, so it must be bound before SetConfigPath reads the
 * file. Its setters change the lines in memory and write them out at once; a failed write leaves
 * the change marked, to be tried again by the next write, a Flush or the destructor. Operations a
 * store does not offer return E_NOTIMPL.
 */
#include "policy_stores.h"

#include <cstdint>
#include <string_view>

#include "file_io.h"
#include "key_path.h"
#include "policy_values.h"
#include "zelk_trace.h"

namespace kestrin::policy {

namespace {
// Size of the stack buffer through which OpenSubKey gets a section name from EnumSubKey.
constexpr long kNameBuffer = 512;
}  // namespace

// ---- memory store -------------------------------------------------------------

const char* ZELK_Policy_Mem::GetName()
{
    // The name is the whole bound path here, not its last part as in the plist object.
    return GetPath();
}

const char* ZELK_Policy_Mem::GetPath()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // The flag separates "not bound yet" (null) from a path bound as an empty string.
    return m_bound ? m_path.c_str() : nullptr;
}

// Changes just the reported path: the records are neither cleared nor filtered by it, and they can
// be used before any Bind.
int ZELK_Policy_Mem::Bind(const char* path)
{
    if (!path)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_lock);
    try {
        m_path = path;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Set only after the copy worked, so a first Bind that runs out of memory leaves the object
    // unbound.
    m_bound = true;
    return S_OK;
}

int ZELK_Policy_Mem::Bind(const char*, signed char)
{
    return E_NOTIMPL;
}
bool ZELK_Policy_Mem::IsConfigured(const char* name)
{
    return m_records.IsConfigured(name);
}
int ZELK_Policy_Mem::EnumSubKey(long, char*, long)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::CreateSubKey(const char*, signed char, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::OpenSubKey(long, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}
bool ZELK_Policy_Mem::IsChild(const char*)
{
    return false;
}
int ZELK_Policy_Mem::OpenChild(const char*, unsigned, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}
bool ZELK_Policy_Mem::IsChangeable(const char*)
{
    return true;
}
bool ZELK_Policy_Mem::IsFromPolicy(const char*)
{
    return false;
}

int ZELK_Policy_Mem::GetString(const char* name, char** value)
{
    if (!value)
        return E_POINTER;
    *value = nullptr;
    std::string text;
    // A record that holds a number or bytes has no text to give.
    HRESULT hr = m_records.GetString(name, &text);
    if (FAILED(hr))
        return hr;
    return NewText(text, value);
}

unsigned ZELK_Policy_Mem::GetDWORD(const char* name)
{
    return m_records.GetNumber(name);
}

int ZELK_Policy_Mem::GetBinary(const char* name, OctetString** value)
{
    if (!value)
        return E_POINTER;
    *value = nullptr;
    std::string bytes;
    HRESULT hr = m_records.GetBinary(name, &bytes);
    if (FAILED(hr))
        return hr;
    return NewOctetString(bytes, value);
}

int ZELK_Policy_Mem::SetString(const char* name, const char* value)
{
    return m_records.SetString(name, value);
}
int ZELK_Policy_Mem::SetDWORD(const char* name, unsigned value)
{
    return m_records.SetNumber(name, value);
}

int ZELK_Policy_Mem::SetBinary(const char* name, OctetString* value)
{
    // Missing data is passed on as an empty record before AcceptableBytes can refuse it.
    if (!value || !value->data)
        return m_records.SetBinary(name, nullptr, 0);
    if (!AcceptableBytes(value))
        return E_INVALIDARG;
    // The length becomes unsigned here, so the AcceptableBytes check has to stay in front.
    return m_records.SetBinary(name, value->data, static_cast<size_t>(value->length));
}

int ZELK_Policy_Mem::DeleteSubkey(const char*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::SetConfigPath(const char*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::RegisterCallback(ZELK::ISignal*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::SetWriteThrough(signed char)
{
    return S_OK;
}
int ZELK_Policy_Mem::BindTemplate(const char*)
{
    return E_NOTIMPL;
}

// S_OK says only that the pointer was usable, not that the record exists; ask IsConfigured for
// that.
int ZELK_Policy_Mem::GetDWORD(const char* name, unsigned* value)
{
    if (!value)
        return E_POINTER;
    *value = m_records.GetNumber(name);
    return S_OK;
}

int ZELK_Policy_Mem::AddSignal(ZELK::ISignal*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_Mem::RemoveSignal(ZELK::ISignal*)
{
    return E_NOTIMPL;
}

// ---- INI store ----------------------------------------------------------------

ZELK_Policy_File::~ZELK_Policy_File()
{
    // The result is dropped here, so a caller that must know whether the last change reached the
    // file calls Flush before the final release.
    Flush();
}

const char* ZELK_Policy_File::GetName()
{
    return GetPath();
}

const char* ZELK_Policy_File::GetPath()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_bound ? m_path.c_str() : nullptr;
}

int ZELK_Policy_File::Bind(const char* path)
{
    return Bind(path, 1);
}

// Changes the section used for lookups but does not read the file again. The flag is ignored, so
// both forms of Bind do the same.
int ZELK_Policy_File::Bind(const char* path, signed char)
{
    SECTRACE_Fkt_IMPL<int> fkt("%8x", "ZELK_Policy_File::Bind");
    if (!path)
        return fkt.result = E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    try {
        m_path = path;
    } catch (const std::bad_alloc&) {
        return fkt.result = E_OUTOFMEMORY;
    }
    m_bound = true;
    return fkt.result = S_OK;
}

// Call with m_lock held. A null name or an unbound object counts as "not found", which the getters
// turn into E_FAIL.
bool ZELK_Policy_File::FindValue(const char* name, std::string* value)
{
    if (!name || !m_bound)
        return false;
    return m_ini.Find(m_path, name, value);
}

bool ZELK_Policy_File::IsConfigured(const char* name)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string value;
    return FindValue(name, &value);
}

int ZELK_Policy_File::EnumSubKey(long index, char* name, long size)
{
    if (!name || size <= 0)
        return E_FAIL;
    // Cleared before the index is checked, so a bad index leaves an empty string and not old text.
    name[0] = '\0';
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto& keys = m_ini.SubKeys();
    // The sign is tested before the cast, which would turn -1 into a huge index. With three
    // sub-keys 0 to 2 are valid and 3 gives E_FAIL.
    if (index < 0 || static_cast<unsigned long>(index) >= keys.size())
        return E_FAIL;
    CopyName(keys[static_cast<size_t>(index)], name, size);
    return S_OK;
}

int ZELK_Policy_File::CreateSubKey(const char*, signed char, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}

int ZELK_Policy_File::OpenSubKey(long index, ZELK_IPolicy** out)
{
    if (!out)
        return E_INVALIDARG;
    *out = nullptr;
    char name[kNameBuffer] = {};
    if (EnumSubKey(index, name, kNameBuffer) != S_OK)
        return E_FAIL;
    std::string path;
    std::string file;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The root adds no prefix: "/" with sub-key "Net" gives "Net", while "A" gives "A/Net".
        path = EqualNoCase(m_path, "/") ? std::string(name) : m_path + "/" + name;
        file = m_file;
    }
    CComObject<ZELK_Policy_File>* child = nullptr;
    HRESULT hr = CComObject<ZELK_Policy_File>::CreateInstance(&child);
    if (FAILED(hr))
        return hr;
    child->AddRef();
    // Binding has to come before SetConfigPath, which hands the bound path to the reader.
    child->Bind(path.c_str());
    // The sub-key object reads the file itself.
    child->SetConfigPath(file.c_str());
    hr = child->QueryInterface(IID_ZELK_IPolicy, reinterpret_cast<void**>(out));
    child->Release();
    return hr;
}

bool ZELK_Policy_File::IsChild(const char*)
{
    return false;
}
int ZELK_Policy_File::OpenChild(const char*, unsigned, ZELK_IPolicy**)
{
    return E_NOTIMPL;
}
// This answer and the next are fixed for the whole store; the setters do not consult them.
bool ZELK_Policy_File::IsChangeable(const char*)
{
    return false;
}
bool ZELK_Policy_File::IsFromPolicy(const char*)
{
    return true;
}

int ZELK_Policy_File::GetString(const char* name, char** value)
{
    if (!value)
        return E_POINTER;
    *value = nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string text;
    if (!FindValue(name, &text))
        return E_FAIL;
    // Quotes are taken off on reading only: SetString passes its text to the lines as given.
    return NewText(IniFile::RemoveQuote(text), value);
}

unsigned ZELK_Policy_File::GetDWORD(const char* name)
{
    // The start value matters: the other form leaves its output untouched when the name is not
    // found, so 0 is the answer for a missing value.
    unsigned number = 0;
    GetDWORD(name, &number);
    return number;
}

int ZELK_Policy_File::GetDWORD(const char* name, unsigned* value)
{
    if (!value)
        return E_POINTER;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string text;
    if (!FindValue(name, &text))
        return E_FAIL;
    *value = IniFile::ParseNumber(IniFile::RemoveQuote(text));
    return S_OK;
}

int ZELK_Policy_File::GetBinary(const char* name, OctetString** value)
{
    if (!value)
        return E_POINTER;
    *value = nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::string text;
    if (!FindValue(name, &text))
        return E_FAIL;
    std::string bytes;
    // A value that is not whole Base64 is no value: no buffer is handed out.
    if (FAILED(Base64Decode(IniFile::RemoveQuote(text), &bytes)))
        return E_FAIL;
    return NewOctetString(bytes, value);
}

int ZELK_Policy_File::SetString(const char* name, const char* value)
{
    if (!name || !value)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Without a bound path there is no section to put the value in.
    if (!m_bound)
        return E_FAIL;
    HRESULT hr = m_ini.Set(m_path, name, value);
    if (FAILED(hr))
        return hr;
    // Marked before the write, so that if writing fails the new value stays readable in memory and
    // is tried again later, while the caller gets the failure.
    m_unwritten = true;
    return FlushLocked();
}

// The number's 32 bits as a signed decimal (4294967295 is "-1"); reading
// either form gives the same number back.
int ZELK_Policy_File::SetDWORD(const char* name, unsigned value)
{
    return SetString(name, std::to_string(static_cast<int32_t>(value)).c_str());
}

int ZELK_Policy_File::SetBinary(const char* name, OctetString* value)
{
    if (!AcceptableBytes(value))
        return E_INVALIDARG;
    // Stored as Base64 text, the form GetBinary decodes: the bytes 01 02 03 become "AQID". Going
    // through SetString brings its lock and immediate write along.
    return SetString(name, Base64Encode(value->data, static_cast<size_t>(value->length)).c_str());
}

int ZELK_Policy_File::DeleteSubkey(const char*)
{
    return E_NOTIMPL;
}

// Starts over with another file: the old lines and any unwritten change are dropped first. A null
// or empty name gives an empty store and S_OK. When reading fails the new name is kept, so a later
// setter tries to write to that file.
int ZELK_Policy_File::SetConfigPath(const char* file)
{
    SECTRACE_Fkt_IMPL<int> fkt("%8x", "ZELK_Policy_File::Read_File");
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    try {
        m_file = file ? file : "";
    } catch (const std::bad_alloc&) {
        return fkt.result = E_OUTOFMEMORY;
    }
    // Must go together with Clear: were the mark left set, the next flush would write the emptied
    // store over the newly named file.
    m_unwritten = false;
    m_ini.Clear();
    if (m_file.empty())
        return fkt.result = S_OK;
    // A file reached through what another user can change is neither read
    // nor written: its store stays empty. One judged is read through the
    // folder the walk held.
    HeldFile held;
    // A non-empty reason means the file was refused, and this is tested before the result code so
    // that it becomes E_ACCESSDENIED.
    std::string why;
    HRESULT hr = held.Open(m_file, &why);
    if (!why.empty())
        return fkt.result = E_ACCESSDENIED;
    // Anything but S_OK from Open, even another success code, counts as failure and skips the
    // read. Success codes of Read are flattened to S_OK below.
    hr = hr == S_OK ? m_ini.Read(held.Path(), m_path) : E_FAIL;
    return fkt.result = FAILED(hr) ? hr : S_OK;
}

int ZELK_Policy_File::RegisterCallback(ZELK::ISignal*)
{
    return E_NOTIMPL;
}

int ZELK_Policy_File::SetWriteThrough(signed char flag)
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_writeThrough = flag != 0;
    return S_OK;
}

int ZELK_Policy_File::BindTemplate(const char*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_File::AddSignal(ZELK::ISignal*)
{
    return E_NOTIMPL;
}
int ZELK_Policy_File::RemoveSignal(ZELK::ISignal*)
{
    return E_NOTIMPL;
}

HRESULT ZELK_Policy_File::Flush()
{
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return FlushLocked();
}

// Call with m_lock held; Flush takes it first, and SetString already has it.
HRESULT ZELK_Policy_File::FlushLocked()
{
    SECTRACE_Fkt_IMPL<int> fkt("%8x", "ZELK_Policy_File::Flush");
    // With nothing to write the file is not even opened, so repeated flushes and the destructor
    // cost little.
    if (!m_unwritten)
        return fkt.result = S_OK;
    // Judged whole, then written, locked and replaced in the folder the
    // walk held.
    HeldFile held;
    std::string why;
    // The file is judged anew at each write; the result from SetConfigPath is not reused.
    HRESULT hr = held.Open(m_file, &why);
    if (!why.empty())
        return fkt.result = E_ACCESSDENIED;
    // A success code other than S_OK is turned into E_FAIL, or the caller would take an unwritten
    // change for a written one.
    if (hr != S_OK)
        return fkt.result = FAILED(hr) ? hr : E_FAIL;
    hr = m_ini.Write(held.Path());
    // The mark goes only after a successful write; each earlier return leaves it set for another
    // try.
    if (SUCCEEDED(hr))
        m_unwritten = false;
    return fkt.result = hr;
}

}  // namespace kestrin::policy
