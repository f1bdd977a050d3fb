/*
 * Plays the credential dialogs that service code opens, and writes what happens to them into one
 * shared log. CreateDialog makes a Dialog, the Dialog makes Fields, and each question ends in Ask,
 * which takes the next scripted or standing answer and, on success, puts values into the fields
 * and the server fields bound to them. The Dialogs functions set and read the same file-level
 * state under s_mutex, so a test sets its script before the code under test asks. LibraryASC
 * stands apart: it counts requests for its own PSE and gets one from the library's table or from
 * handBack.
 */
#include "fake_dialog.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>

#include "qev_results.h"
#include "zelk_class.h"
#include "zelk_kestrin.h"
#include "zelk_module.h"
#include "zelk_object.h"
#include "zelk_utf.h"

namespace kestrin::service::test {
namespace {

using ZELK::PSESVC::ICredUI;
using ZELK::PSESVC::ICredUIAsk;

std::mutex s_mutex;
// One condition serves three waits: the end of a dialog, the release of held questions and the
// arrival of a question. Every change therefore wakes all waiters, and each one checks its own
// predicate again.
std::condition_variable s_changed;
std::vector<std::string> s_log;
std::string s_value;
HRESULT s_answer = S_OK;
bool s_unavailable = false;
bool s_aborted = false;
bool s_interactive = false;
std::map<int, std::string> s_presetValues;
// Answers used up from the front, one per question; s_answer applies only once this is empty.
std::deque<HRESULT> s_script;
// Kept without a reference and shared by all dialogs: the last SetEventCallBack wins.
ICredEventCallback* s_callback = nullptr;
bool s_holdAsk = false;
int s_asking = 0;
int s_made = 0;
int s_open = 0;

// Takes s_mutex, which is not recursive, so a caller must not hold it.
void Add(const std::string& entry)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.push_back(entry);
}

// Each character outside ASCII becomes '?', and null gives an empty string, so log entries stay
// plain text.
std::string Narrow(const wchar_t* text)
{
    std::string out;
    for (const wchar_t* p = text; p && *p; ++p)
        out += static_cast<char>(*p < 128 ? *p : '?');
    return out;
}

// Turns each byte into one wide character without decoding, so scripted values should be plain
// ASCII.
std::wstring Widen(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

class Field : public ICredUIAsk, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Field)
    ZELK_INTMAP_ENTRY_IID(IID_ICredUIAsk, ICredUIAsk)
    ZELK_END_INTMAP()

    ~Field() override
    {
        if (m_server != nullptr)
            m_server->Release();
    }

    HRESULT LoadPreset(ASK_PRESETS, const char*, signed char) override { return S_OK; }
    HRESULT LoadPresetW(ASK_PRESETS, const wchar_t*, signed char) override { return S_OK; }
    HRESULT SetValue(const char*) override { return E_NOTIMPL; }
    HRESULT SetValueW(const wchar_t* value) override
    {
        // The value is stored narrowed, so a reader gets the narrowed text back: a non-ASCII
        // character set here returns as '?'.
        m_value = Narrow(value);
        m_wide = Widen(m_value);
        Add("value " + std::to_string(m_preset) + " " + m_value);
        return S_OK;
    }
    const char* GetValue() override { return m_value.c_str(); }
    const wchar_t* GetValueW() override
    {
        // Rebuilt on each call because Confirm changes only m_value. The pointer stays good until
        // the next GetValueW or SetValueW on this field, or its end.
        m_wide = Widen(m_value);
        return m_wide.c_str();
    }
    HRESULT SetDisabled(signed char disabled) override
    {
        m_disabled = disabled != 0;
        Add("disabled " + std::to_string(m_preset));
        return S_OK;
    }
    signed char GetDisabled() override { return m_disabled ? 1 : 0; }
    HRESULT SetPassword(signed char) override { return S_OK; }
    signed char GetPassword() override { return 1; }
    HRESULT SetVerify(signed char) override { return S_OK; }
    signed char GetVerify() override { return 0; }
    HRESULT SetLabelId(const char*) override { return S_OK; }
    HRESULT SetLabel(const char*) override { return S_OK; }
    HRESULT SetLabelW(const wchar_t*) override { return S_OK; }
    const char* GetLabel() override { return nullptr; }
    const wchar_t* GetLabelW() override { return nullptr; }
    HRESULT SetName(const char*) override { return S_OK; }
    HRESULT SetNameW(const wchar_t*) override { return S_OK; }
    const char* GetName() override { return nullptr; }
    const wchar_t* GetNameW() override { return nullptr; }
    HRESULT GetLabelIcon() override { return 0; }
    HRESULT AddKVInputField(IKestrinInputField* field) override
    {
        // One server field at most: a second binding fails and leaves the first in place.
        if (field == nullptr || m_server != nullptr)
            return E_FAIL;
        // This reference is given back in the destructor, so the server field outlives the
        // question even if the caller lets go of it.
        field->AddRef();
        m_server = field;
        return S_OK;
    }
    bool isMyVerifyField(ICredUIAsk*) override { return false; }

    // A confirmed question: a read-only field keeps its value; the value goes
    // on to the bound server field.
    void Confirm(const std::string& value)
    {
        if (!m_disabled)
            m_value = value;
        // Runs for a read-only field too, so the server field then gets the value set earlier and
        // not the confirmed one.
        if (m_server != nullptr)
            m_server->SetValue(GetValueW());
    }

    std::string m_value;
    std::wstring m_wide;
    int m_preset = 0;
    bool m_disabled = false;
    IKestrinInputField* m_server = nullptr;
};

class Dialog : public ICredUI, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Dialog)
    ZELK_INTMAP_ENTRY_IID(IID_ICredUI, ICredUI)
    ZELK_END_INTMAP()

    HRESULT GuiStart(GUIMODE, bool wait) override
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        // The worker may end the dialog before it is shown: then it never shows,
        // and the log keeps "end" last.
        if (!m_ended)
            s_log.push_back("start");
        // Counted even when the dialog has already ended: GuiEnd took one off before, and this
        // brings the sum back to 0.
        ++s_open;
        // Blocks the calling thread until GuiEnd runs on another one; if that has already
        // happened, the predicate holds at once and nothing waits.
        if (wait)
            s_changed.wait(lock, [this] { return m_ended; });
        return S_OK;
    }
    HRESULT GuiEnd() override
    {
        Add("end");
        // Taken only after Add has released the same mutex. The flag and the count change together
        // under it, so a waiting GuiStart cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(s_mutex);
        m_ended = true;
        --s_open;
        s_changed.notify_all();
        return S_OK;
    }
    HRESULT GuiUpdate(GUIITEM item, const wchar_t* text, unsigned long) override
    {
        Add("update " + std::to_string(item) + " " + Narrow(text));
        return S_OK;
    }
    HRESULT GuiGetAskObject(ICredUIAsk** out, ICredUIAsk::ASK_PRESETS preset, const char* label) override
    {
        return NewField(out, preset, label ? label : "");
    }
    HRESULT GuiGetAskObjectW(ICredUIAsk** out, ICredUIAsk::ASK_PRESETS preset, const wchar_t* label) override
    {
        return NewField(out, preset, Narrow(label));
    }
    HRESULT GuiAsk(const wchar_t* text, ICredUIAsk* first, ICredUIAsk* second, ICredUIAsk* third,
                   ICredUIAsk* fourth) override
    {
        // Unused places may be null; Ask skips them.
        ICredUIAsk* fields[] = {first, second, third, fourth};
        return Ask(text, 4, fields);
    }
    HRESULT GuiAsk(const wchar_t* text, unsigned long count, ICredUIAsk** fields, signed char) override
    {
        return Ask(text, count, fields);
    }
    HRESULT GuiCancelAsk() override { return S_OK; }
    HRESULT GuiSetPinCount(int count, bool unblock) override
    {
        Add("count " + std::to_string(count) + (unblock ? " unblock" : ""));
        return S_OK;
    }
    HRESULT GuiSetLastError(int) override { return S_OK; }
    // Reports the scripted flag only; setting it neither ends a dialog nor changes what a question
    // answers.
    bool GuiIsAborted() override
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_aborted;
    }
    bool GuiIsInteractive() override
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_interactive;
    }
    HRESULT SetEventCallBack(ICredEventCallback* callback) override
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_callback = callback;
        return S_OK;
    }
    HRESULT SetMessage(const wchar_t*) override { return S_OK; }
    HRESULT GetMessage(wchar_t** out, signed char) override
    {
        *out = nullptr;
        return S_OK;
    }
    HRESULT SetOpDesc(const wchar_t*) override { return S_OK; }
    HRESULT GetOpDesc(wchar_t** out) override
    {
        *out = nullptr;
        return S_OK;
    }

private:
    // Both GuiAsk forms end here. It logs the question, waits while questions are held, picks one
    // answer for the whole question and, if that is a success, confirms each field. With
    // Script({S_OK, 0xA7F00019}) and Confirm("x"), the first question gives "x", the second fails
    // with the code, and the third gives "x" again.
    HRESULT Ask(const wchar_t* text, unsigned long count, ICredUIAsk** fields)
    {
        Add("ask " + Narrow(text));
        HRESULT answer = S_OK;
        std::map<int, std::string> presetValues;
        std::string value;
        {
            std::unique_lock<std::mutex> lock(s_mutex);
            // Without a hold the count goes up and down within one locked stretch, so
            // WaitForQuestion can see a question only if HoldQuestions(true) came first.
            ++s_asking;
            s_changed.notify_all();
            s_changed.wait(lock, [] { return !s_holdAsk; });
            --s_asking;
            answer = s_answer;
            // A scripted entry replaces only the result code; the values still come from Confirm
            // and PresetValue.
            if (!s_script.empty()) {
                answer = s_script.front();
                s_script.pop_front();
            }
            // Copied so that the fields are filled without the lock: a bound server field may run
            // code that logs here, which would block on s_mutex.
            presetValues = s_presetValues;
            value = s_value;
        }
        // A failed question leaves the fields and their server fields as they were.
        if (FAILED(answer))
            return answer;
        for (unsigned long i = 0; i < count; ++i) {
            if (fields[i] == nullptr)
                continue;
            // Unchecked cast: every field passed in must come from NewField of this file.
            auto* own = static_cast<Field*>(fields[i]);
            auto preset = presetValues.find(own->m_preset);
            // A preset's own value goes before the common one: after PresetValue(2, "a") and
            // Confirm("b"), a field of preset 2 gets "a" and the others "b".
            own->Confirm(preset != presetValues.end() ? preset->second : value);
        }
        return S_OK;
    }

    HRESULT NewField(ICredUIAsk** out, ICredUIAsk::ASK_PRESETS preset, const std::string& label)
    {
        Add("field " + std::to_string(preset) + " " + label);
        CComObject<Field>* field = nullptr;
        CComObject<Field>::CreateInstance(&field);
        field->m_preset = preset;
        // The caller's reference, which it must release.
        field->AddRef();
        *out = field;
        return S_OK;
    }

    bool m_ended = false;
};

HRESULT CreateDialog(const GUID& iid, void** out)
{
    *out = nullptr;
    {
        // The block ends before Add, which locks the same mutex. An unavailable dialog is neither
        // counted nor logged.
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_unavailable)
            return ZELK_RC(0x80040154);
        ++s_made;
    }
    Add("create");
    CComObject<Dialog>* dialog = nullptr;
    HRESULT hr = CComObject<Dialog>::CreateInstance(&dialog);
    if (FAILED(hr))
        return hr;
    // Holds the dialog through QueryInterface. After the Release only the caller's reference is
    // left, or the dialog is destroyed if the interface is not offered.
    dialog->AddRef();
    hr = dialog->QueryInterface(iid, out);
    dialog->Release();
    return hr;
}

CZELK_CLASS s_dialog("zelkgui", "zelk.dlgcred", &CreateDialog);

// The desktop application's verb runner: every verb runs with a dialog of its own.
class Gui : public ZELK::PSESVC::IGUI, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Gui)
    ZELK_INTMAP_ENTRY_IID(IID_IGUI, ZELK::PSESVC::IGUI)
    ZELK_END_INTMAP()

    HRESULT GetSessionId(char** id) override
    {
        *id = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Run(ZELK::PSESVC::IPSESVC*) override { return E_NOTIMPL; }
    HRESULT DoVerb(ZELK::PSESVC::IGUIVerb* verb) override
    {
        if (verb == nullptr)
            return E_INVALIDARG;
        // Logged before the dialog is made, so a verb that never ran for want of a dialog still
        // shows in the log.
        Add(std::string("verb ") + verb->GetVerbName());
        ICredUI* dialog = nullptr;
        // Goes through the same function as "zelk.dlgcred", so this dialog adds a "create" entry
        // and counts in Made.
        HRESULT hr = CreateDialog(IID_ICredUI, reinterpret_cast<void**>(&dialog));
        if (FAILED(hr))
            return hr;
        hr = verb->DoVerb(dialog);
        // The runner's only reference: a verb that goes on using the dialog after it returns needs
        // one of its own.
        dialog->Release();
        return hr;
    }
};

HRESULT CreateGui(const GUID& iid, void** out)
{
    *out = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_unavailable)
            return ZELK_RC(0x80040154);
    }
    CComObject<Gui>* gui = nullptr;
    HRESULT hr = CComObject<Gui>::CreateInstance(&gui);
    if (FAILED(hr))
        return hr;
    gui->AddRef();
    hr = gui->QueryInterface(iid, out);
    gui->Release();
    return hr;
}

CZELK_CLASS s_gui("zelkgui", "zelk.gui", &CreateGui);

API_COMMON* s_libraryPse = nullptr;
CLoadAPI s_loadLibraryPse(nullptr, "SEC_PSE_1", &s_libraryPse);

}  // namespace

// Sets the standing answer only; entries left from Script are still used first.
void Dialogs::Confirm(const std::string& value)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_value = value;
    s_answer = S_OK;
}

// Leaves s_value alone, so a success code here confirms with the value set before.
void Dialogs::Answer(HRESULT code)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_answer = code;
}

void Dialogs::PresetValue(int preset, const std::string& value)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_presetValues[preset] = value;
}

void Dialogs::Script(const std::vector<HRESULT>& answers)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    // Replaces entries not yet used rather than adding to them.
    s_script.assign(answers.begin(), answers.end());
}

void Dialogs::Aborted(bool on)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_aborted = on;
}

void Dialogs::Interactive(bool on)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_interactive = on;
}

void Dialogs::Unavailable(bool on)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_unavailable = on;
}

// Also lets held questions go on. s_open and s_asking are left alone, because dialogs and
// questions still running take themselves off later, and zeroing them here would drive the counts
// below 0.
void Dialogs::Reset()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_log.clear();
    s_value.clear();
    s_answer = S_OK;
    s_unavailable = false;
    s_aborted = false;
    s_interactive = false;
    s_presetValues.clear();
    s_script.clear();
    s_made = 0;
    s_callback = nullptr;
    s_holdAsk = false;
    s_changed.notify_all();
}

void Dialogs::HoldQuestions(bool on)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_holdAsk = on;
    s_changed.notify_all();
}

bool Dialogs::WaitForQuestion()
{
    std::unique_lock<std::mutex> lock(s_mutex);
    // False means that no question came in time, so a test should check the result before it goes
    // on.
    return s_changed.wait_for(lock, std::chrono::seconds(30), [] { return s_asking > 0; });
}

HRESULT Dialogs::PressCancel()
{
    ICredEventCallback* callback = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        callback = s_callback;
    }
    // Called without the lock, since the cancel may end the dialog or log, and both take s_mutex.
    // E_FAIL means that no callback was set.
    return callback != nullptr ? callback->CancelEvent() : E_FAIL;
}

std::vector<std::string> Dialogs::Log()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_log;
}

int Dialogs::Made()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_made;
}

int Dialogs::Open()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_open;
}

LibraryASC::LibraryASC() = default;

HRESULT LibraryASC::QueryInterface(const GUID& iid, void** out)
{
    *out = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_ASC))
        return E_NOINTERFACE;
    AddRef();
    *out = this;
    return S_OK;
}

// The count starts at 1 for the creator, so the object must come from new: dropping the last
// reference deletes it. The result is kept in a local because m_refs is gone by then.
long LibraryASC::Release()
{
    long n = --m_refs;
    if (n == 0)
        delete this;
    return n;
}

// Hands out the same object with one more reference, not a second context.
HRESULT LibraryASC::cpy(ASC** out)
{
    AddRef();
    *out = this;
    return S_OK;
}

HRESULT LibraryASC::getPSE(PSE** out)
{
    *out = nullptr;
    return E_NOTIMPL;
}

HRESULT LibraryASC::getOwnPSE(PSE** out)
{
    // Counts every request, including those that fail below.
    ++ownAsked;
    *out = nullptr;
    if (handBack) {
        // The caller gets its own reference; handBack itself is not released by this class.
        handBack->AddRef();
        *out = handBack;
        return S_OK;
    }
    const SEC_PSE_TABLE* table = ZELK_ApiCast<SEC_PSE_TABLE>(s_libraryPse);
    // Without the library's table there is no PSE to give, and *out stays null.
    if (table == nullptr)
        return E_FAIL;
    return table->create_PSE(out, nullptr, nullptr);
}

}  // namespace kestrin::service::test
