// The login of a profile token: the dialogue with the enrolment server, step
// by step as the enrolment client's state asks, with the key made on a
// thread of its own meanwhile.
#include <memory>
#include <vector>

#include "token_kv.h"
#include "zelk_policy_client.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {
namespace {

constexpr HRESULT kCancelled = CREDUI_E_CANCELLED;

// Two codes count as a cancel: kCancelled, which RunDialogue sets itself, and E_ABORT, which
// Open_AuthSPNEGO also returns to end a login that must not be tried again.
bool IsCancel(HRESULT rc)
{
    return rc == E_ABORT || rc == kCancelled;
}

using AskRef = CComPtr<CComIID<ICredUIAsk, &IID_ICredUIAsk>>;
using FieldRef = CComPtr<CComIID<IKestrinInputField, &IID_IKestrinInputField>>;

// The client's string, never NULL.
const wchar_t* ClientText(IKestrin* client, unsigned index)
{
    // A missing client gives the empty text too, so callers can test the first character without
    // checking for null.
    const wchar_t* text = client != nullptr ? client->GetString(index) : nullptr;
    return text != nullptr ? text : L"";
}

// A wide text wiped before it is freed.
class SecretW {
public:
    // Wipes the text on every way out of a scope, the early returns of the login steps included.
    ~SecretW() { Clear(); }
    void Clear()
    {
        // The wipe has to come first: after Free the buffer can no longer be reached.
        m_text.Burn();
        m_text.Free();
    }
    // For use as an out-parameter, as in GetPassword(&password). The old text is wiped first,
    // because the callee overwrites the pointer without looking at what it held.
    wchar_t** operator&()
    {
        Clear();
        return &m_text;
    }
    // The argument must not point into this object's own text, which is wiped before the
    // assignment.
    void Assign(const wchar_t* text)
    {
        Clear();
        m_text = text;
    }
    // The pointer holds only until the next Clear, Assign or operator&, or the end of the object.
    operator const wchar_t*() const { return m_text; }

private:
    StringT<wchar_t> m_text;
};

}  // namespace

int CToken_KV::Login(ICredUI* dialog)
{
    // The result is kept while a pending auto-enrolment wait is ended, which happens whether the
    // login succeeded or failed.
    int rc = LoginImpl(dialog, false, nullptr);
    if (m_autoEnrollPending)
        EndAutoEnrollWait();
    return rc;
}

int CToken_KV::LoginAs(ICredUI* dialog)
{
    // With loginAs set, the SPNEGO step makes an explicit Kerberos login instead of relying on the
    // domain user already logged on.
    return LoginImpl(dialog, true, nullptr);
}

int CToken_KV::LoginAs(ICredUI* dialog, const wchar_t* user)
{
    // The name becomes the stored user name at the start of the dialogue and is also put into the
    // user field of the password prompt.
    return LoginImpl(dialog, true, user);
}

void CToken_KV::ShowStatus(ICredUI* dialog, const char* key, bool busy)
{
    // Without a dialog nothing is shown, so the steps can call this without a check of their own.
    if (dialog != nullptr)
        dialog->GuiLongOperation(GetString(key), busy);
}

void CToken_KV::ClearStatus(ICredUI* dialog)
{
    if (dialog != nullptr)
        dialog->GuiLongOperation(nullptr, false);
}

// Blocks without a time limit until the key thread ends. Closing the thread makes m_keyThread test
// false, so a second call returns at once.
void CToken_KV::WaitForKey(ICredUI* dialog)
{
    if (!m_keyThread)
        return;
    ShowStatus(dialog, "QM_WAIT_KEYGEN", false);
    m_keyThread.Wait(-1);
    m_keyThread.Close();
}

// The lock covers only the reading of m_kv; the caller gets a plain pointer that holds no
// reference. The key thread can use it because DeleteSession waits for that thread before it lets
// go of the client. Code that may run beside DeleteSession takes a reference under the lock, as
// CancelEvent does.
IKestrin* CToken_KV::Client()
{
    CriticalCodeSection lock(&m_csSession);
    return m_kv;
}

void CToken_KV::ReportStepFailure(ICredUI* dialog, HRESULT rc, bool force)
{
    // The client's own text goes first. Only when it is empty is a text made from rc, so the code
    // stays 0 whenever the client supplied the words.
    StringT<wchar_t> text(ClientText(Client(), 8));
    unsigned code = 0;
    if (text.IsEmpty())
        MakeQMErrorText(rc, &text, &code);
    ClearStatus(dialog);
    GuiPopupErr(dialog, text, code, force);
    // The trace format takes a narrow string, hence the copy.
    StringT<char> narrow;
    String_Copy(static_cast<const wchar_t*>(text), &narrow);
    SECTRACE_FormatLn(nullptr, 1, "%s Enrollment failed", static_cast<const char*>(narrow));
}

int CToken_KV::LoginImpl(ICredUI* dialog, bool loginAs, const wchar_t* user)
{
    SECTRACE_FormatLn(nullptr, 3, "CToken:: Kestrin token [%s] :: login", Name());
    // The reason of a login before goes with the next one.
    if (m_model != nullptr)
        m_model->SetLoginFailure(nullptr);
    // Every begin needs its end, so RunDialogue's many returns are kept inside a call of their own
    // and nothing returns between the two.
    BeginLogin();
    int rc = RunDialogue(dialog, loginAs, user);
    EndLogin();
    return rc;
}

// Logins can nest or overlap, so they are counted. The thread noted is that of the login begun
// last.
void CToken_KV::BeginLogin()
{
    m_loginThread = std::this_thread::get_id();
    ++m_loginsRunning;
}

void CToken_KV::EndLogin()
{
    // With two logins running, the first to end takes the count from 2 to 1 and leaves; only the
    // one that reaches 0 goes on to the postponed logout.
    if (--m_loginsRunning != 0)
        return;
    // The thread is cleared before the logout below runs. The exchange there reads and resets the
    // request in one step, so one request leads to one logout.
    m_loginThread = std::thread::id();
    // A logout asked for meanwhile by another thread is done now, when no
    // login uses what it frees.
    if (m_logoutPending.exchange(false))
        Logout(nullptr);
}

// Runs the enrolment as a state machine. Each pass carries out the step for the current state,
// then asks the client which state comes next. A successful QM_STATE_DONE and QM_STATE_ERROR
// return from inside the switch; every other end breaks out of the loop to the common close-down.
// Once the client exists, each way out goes through DeleteSession.
int CToken_KV::RunDialogue(ICredUI* dialog, bool loginAs, const wchar_t* user)
{
    // Kept in a member for the CreateSPNegoToken overload that is given no dialog; DeleteSession
    // clears it.
    m_dialog = dialog;
    if (dialog != nullptr)
        dialog->SetEventCallBack(static_cast<ICredEventCallback*>(this));
    m_loginAs = loginAs;
    // Makes the first SPNEGO token of this login go through the Kerberos checks again.
    m_spnegoUsed = false;
    // A null name leaves the stored one as it is.
    if (user != nullptr)
        m_userInfo->SetUserName(user);
    ClearScheduledTasks(true);
    // A login with a user present drops an old cancel request. A silent one keeps it and so ends
    // with kCancelled before its first step.
    if (m_cancelRequested && !m_silent)
        m_cancelRequested = false;
    IKestrin* created = nullptr;
    HRESULT rc = GetNewKVHandle(&created);
    if (FAILED(rc))
        return rc;
    {
        // CancelEvent may read m_kv from another thread, so it is set under the same lock. Attach
        // takes over the reference that came with the new handle.
        CriticalCodeSection lock(&m_csSession);
        m_kv.Attach(created);
    }
    created->SetSPNegoCB(static_cast<IKestrin_SPNegoCB*>(this));
    if (dialog != nullptr && m_model != nullptr)
        dialog->GuiUpdate(ICredUI::GUIITEM_ITEM, nullptr,
                          reinterpret_cast<unsigned long>(static_cast<IGUIModelToken*>(m_model)));

    int state = QM_STATE_INIT;
    bool firstPass = true;
    // Set once an authentication step has run without being cancelled, even if it failed. It tells
    // DeleteSession to forget the user names.
    bool credentialsSent = false;
    uint32_t reauthentication = 0;
    uint32_t reauthLeft = 0;
    // The state whose step last failed without a prompt and without moving the client; -2 stands
    // for none.
    int lastFailedState = -2;
    for (;;) {
        if (IsCancel(rc))
            break;
        // Looked at between steps, so a request that arrives during a step takes effect when that
        // step returns.
        if (m_cancelRequested) {
            rc = kCancelled;
            break;
        }
        // Compared after the step to learn whether it asked the user anything.
        const uint64_t promptsBefore = m_prompts;
        switch (state) {
        case QM_STATE_ERROR:
            DeleteSession(credentialsSent);
            // Keeps the error of the step that led here. If that step reported success and the
            // client still went to the error state, E_FAIL is returned so that the login does not
            // look successful.
            return FAILED(rc) ? rc : E_FAIL;
        case QM_STATE_INIT:
            rc = Open_Init(dialog);
            {
                // Read on every pass through this state, since the call also refreshes the PIN
                // type and the grace period.
                const uint32_t value = ReadLoginPolicy();
                // Counted from the first pass only: set again on every pass,
                // a failing first request would never use it up.
                if (firstPass) {
                    reauthentication = value;
                    reauthLeft = value != 0 ? value : 0xFFFFFFFF;
                }
            }
            // Only the first pass may start a key; coming back to this state later does not make a
            // second one.
            if (firstPass) {
                firstPass = false;
                if (SUCCEEDED(rc))
                    StartKey(dialog);
            }
            break;
        case QM_STATE_AUTH:
            rc = Open_Auth(dialog, user);
            break;
        case QM_STATE_SPNEGO:
            if (m_kerberos == nullptr)
                m_kerberos = new (std::nothrow) CKerberos();
            // Takes m_loginAs, the same mode that the CreateSPNegoToken overload without a dialog
            // uses.
            rc = Open_AuthSPNEGO(dialog, m_loginAs, user);
            if (FAILED(rc))
                m_userInfo->DeletePassword();
            break;
        case QM_STATE_NEW_PIN:
            rc = Open_NewPin(dialog);
            break;
        case QM_STATE_NEXT_CODE:
            rc = Open_NextCode(dialog);
            break;
        case QM_STATE_READY:
            rc = Open_PKCS10(dialog);
            break;
        case QM_STATE_DONE:
            rc = Open_Done(dialog);
            if (SUCCEEDED(rc)) {
                RefreshPCI();
                RegisterOwnCerts(false);
                RefreshModel();
                ConfigureScheduledTasks(1);
                ClearStatus(dialog);
                SECTRACE_FormatLn(nullptr, 3, "CToken:: Kestrin token [%s] :: login done with result %d", Name(), rc);
                // Zero keeps the user names after a finished login; the other ends forget them
                // once credentialsSent is set.
                DeleteSession(0);
                return rc;
            }
            break;
        case QM_STATE_INPUT:
            // This overload builds its prompt from the client's own list of fields instead of a
            // fixed user and password pair.
            rc = Open_Auth(dialog);
            if (FAILED(rc))
                m_userInfo->DeleteUserInfo();
            break;
        default:
            // A client that reports no known state has nothing to ask for.
            rc = E_FAIL;
            break;
        }
        if ((state == QM_STATE_AUTH || state == QM_STATE_SPNEGO || state == QM_STATE_INPUT) && !IsCancel(rc))
            credentialsSent = true;
        // A silent login leaves the display alone unless the step failed.
        if (!m_silent || FAILED(rc))
            Open_UpdateUI(dialog, m_policy);
        // A state outside the known range ends the loop here, with the E_FAIL set in the default
        // case.
        if (state < QM_STATE_ERROR || state > QM_STATE_INPUT)
            break;
        // ReAuthentication bounds the failures it lets pass; any other failing
        // step that asked nothing and left the client where it was would fail
        // the same way for ever, so it ends the login the second time.
        bool bounded = false;
        if (FAILED(rc)) {
            // A failure in the first step leaves the count of re-enrolment tries alone; a failure
            // in any later step resets it.
            if (state != QM_STATE_INIT && m_reenrollTries != 0)
                m_reenrollTries = 0;
            // A failed installation is final: the client has nothing else to offer.
            if (state == QM_STATE_DONE)
                break;
            // With a policy value of 3, the first two failures take reauthLeft to 2 and 1 and the
            // loop goes on; a third that is E_ACCESSDENIED takes it to 0 and ends the login. A
            // third failure with another code passes, and from then on the unbounded rules below
            // apply.
            if (reauthentication != 0 && reauthLeft != 0) {
                bounded = true;
                --reauthLeft;
                if (rc == E_ACCESSDENIED && reauthLeft == 0) {
                    SECTRACE_WriteLn(nullptr, 2, "ReAuthentication mode is turned on, authentication failed too often");
                    break;
                }
                SECTRACE_WriteLn(nullptr, 2, "ReAuthentication mode is turned on, authentication failed, try again");
            } else if (m_silent) {
                // With nobody to ask, a failure is final. Open_Init and PrepareAuth can switch
                // m_silent off during a step, so it is the value after the step that counts.
                SECTRACE_WriteLn(nullptr, 2, "silent authentication failed -> abort");
                break;
            }
        }
        int next = Client()->GetState();
        // Example: QM_STATE_AUTH fails with a cached password and the client stays there. The
        // first time the state is noted and tried once more; the second time in a row the loop
        // ends. A prompt, a success, a bounded failure or a change of state clears the note.
        if (FAILED(rc) && !bounded && m_prompts == promptsBefore && next == state) {
            if (lastFailedState == state)
                break;
            lastFailedState = state;
        } else {
            lastFailedState = -2;
        }
        state = next;
    }
    // The status covers the time DeleteSession takes to close the session with the server.
    if (!IsCancel(rc))
        ShowStatus(dialog, "QM_WAIT_SERVER", false);
    DeleteSession(credentialsSent);
    return rc;
}

// Stores the PIN type for Open_NewPin and the grace period in members and returns the
// re-authentication count. The other values are only traced.
uint32_t CToken_KV::ReadLoginPolicy()
{
    m_newPinType = StringT<char>(m_policy.getObject(), POL::KESTRIN::PROFILE::NEW_PIN_TYPE);
    m_gracePeriod = PolicyInt(POL::KESTRIN::PROFILE::GRACE_PERIOD);
    int32_t inactivity = PolicyInt(POL::KESTRIN::PROFILE::INACTIVITY_TIMEOUT);
    // Unsigned, so a negative policy value turns into a very large number of allowed failures: -1
    // gives 4294967295.
    auto reauthentication = static_cast<uint32_t>(PolicyInt(POL::KESTRIN::PROFILE::REAUTHENTICATION));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: AutoEnroll: %d", PolicyInt(POL::KESTRIN::PROFILE::AUTO_ENROLL));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: AutoLogout: %d", PolicyInt(POL::KESTRIN::PROFILE::AUTO_LOGOUT));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: NewPinType: %s", static_cast<const char*>(m_newPinType));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: gracePeriod: %d", static_cast<int>(m_gracePeriod));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: inactivityTimeout: %d", static_cast<int>(inactivity));
    SECTRACE_FormatLn(nullptr, 3, "CToken_KV: ReAuthentication: %d", static_cast<int>(reauthentication));
    return reauthentication;
}

void CToken_KV::StartKey(ICredUI* dialog)
{
    // A key pair supplied beforehand is handed to the client and CreateToken runs on this thread.
    // Otherwise the key is made on m_keyThread while the dialogue goes on.
    if (m_presetKeyPair) {
        Client()->SetKey(m_presetKeyPair);
        CreateToken();
        return;
    }
    // An earlier key thread must have ended before m_keyThread is used for a new one.
    WaitForKey(dialog);
    Thread::Create(&m_keyThread, this, &CToken_KV::CreateToken);
}

// Runs on the key thread or, with a preset pair, directly on the login thread. It returns an
// HRESULT cast to unsigned.
unsigned CToken_KV::CreateToken()
{
    IKestrin* client = Client();
    if (client == nullptr)
        return static_cast<unsigned>(E_FAIL);
    // The certificate name goes to the client before the key is created; an empty name is passed
    // as null.
    client->SetCertNameRequest(m_certNameRequest.IsEmpty() ? nullptr : static_cast<const char*>(m_certNameRequest));
    return static_cast<unsigned>(client->CreateKey(0));
}

HRESULT CToken_KV::Open_Init(ICredUI* dialog)
{
    ShowStatus(dialog, "QM_WAIT_SERVER", !m_silent);
    ZELK_RES_TEXT language;
    ZELK_RES_TEXT country;
    // addressof gives the address of the object itself even where the type overloads operator&, as
    // the string classes here do.
    ZELK_ResGetLocale(std::addressof(language), std::addressof(country));
    // Builds a language tag: "de" with "CH" gives "de-CH", "de" without a country stays "de", and
    // without a language the tag is "en-US".
    StringT<wchar_t> tag;
    if (language.IsEmpty())
        tag = L"en-US";
    else if (country.IsEmpty())
        tag = language;
    else
        tag.Format(L"%ls-%ls", static_cast<const wchar_t*>(language), static_cast<const wchar_t*>(country));
    IKestrin* client = Client();
    if (!m_certNameRequest.IsEmpty())
        client->SetCertNameRequest(m_certNameRequest);
    HRESULT rc = client->Send_Init(tag);
    ClearStatus(dialog);
    if (SUCCEEDED(rc) || IsCancel(rc)) {
        // Read only after the request has gone out. The disclaimer is left out in a silent login.
        const wchar_t* disclaimer = ClientText(client, 1);
        if (!m_silent && *disclaimer != L'\0' && dialog != nullptr)
            dialog->GuiPopup(disclaimer, 0);
        return S_OK;
    }
    // When the client has a text of its own, silent mode is also switched off, so RunDialogue does
    // not take its silent abort for this failure.
    StringT<wchar_t> text(ClientText(client, 8));
    unsigned code = 0;
    if (text.IsEmpty())
        MakeQMErrorText(rc, &text, &code);
    else
        m_silent = false;
    GuiPopupErr(dialog, text, code, false);
    StringT<char> narrow;
    String_Copy(static_cast<const wchar_t*>(text), &narrow);
    SECTRACE_FormatLn(nullptr, 1, "%s Enrollment failed", static_cast<const char*>(narrow));
    return rc;
}

// Steps 2 and 3 of both authentication steps: whether a password is cached,
// and the description of the prompt.
bool CToken_KV::PrepareAuth(ICredUI* dialog, StringT<wchar_t>& description)
{
    // Without a cached password the user must be asked, so silent mode ends here and the count of
    // re-enrolment tries starts again.
    bool cached = m_userInfo->HasPassword();
    if (!cached) {
        m_silent = false;
        m_reenrollTries = 0;
    }
    if (!m_silent && dialog != nullptr) {
        IKestrin* client = Client();
        // One of three texts is used: the client's message, else its error, both shown at once,
        // else a standard description handed back for the prompt.
        const wchar_t* message = ClientText(client, 2);
        const wchar_t* error = ClientText(client, 8);
        if (*message != L'\0')
            dialog->GuiMessage(message);
        else if (*error != L'\0')
            dialog->GuiMessageErr(error);
        else
            description = GetString("QM_DESC_AUTHENTICATE");
    }
    return cached;
}

HRESULT CToken_KV::Ask(ICredUI* dialog, const wchar_t* text, ICredUIAsk* first, ICredUIAsk* second)
{
    // Counted before the dialog opens, so a prompt that fails or is cancelled counts as well.
    // RunDialogue relies on this to tell a step that asked from one that only repeated itself.
    ++m_prompts;
    return dialog->GuiAsk(text, first, second, nullptr, nullptr);
}

HRESULT CToken_KV::Open_Auth(ICredUI* dialog, const wchar_t* user)
{
    IKestrin* client = Client();
    // With protocol version 1 the key must be finished before the credentials are sent; other
    // versions let it run on until Open_PKCS10.
    if (client->GetProtocolVersion() == 1)
        WaitForKey(dialog);
    StringT<wchar_t> description;
    const bool cached = PrepareAuth(dialog, description);
    SecretW password;
    if (cached) {
        m_userInfo->GetPassword(&password);
    } else {
        if (dialog == nullptr)
            return E_FAIL;
        // The name is put aside before it is cleared, so that it can be offered again as the
        // preset below.
        m_userInfo->SetOldUserName(m_userInfo->GetUserName());
        m_userInfo->SetUserName(nullptr);
        FieldRef userField;
        FieldRef passwordField;
        // The client's fields are read by index until one is missing. If two have the same type,
        // the later one is used.
        for (unsigned long i = 0;; ++i) {
            FieldRef field;
            if (FAILED(client->GetInputObjects(i, &field)) || !field)
                break;
            const char* type = field->GetType();
            if (type != nullptr && String_CompareNoCase(type, "text") == 0)
                userField = field.getObject();
            else if (type != nullptr && String_CompareNoCase(type, "password") == 0)
                passwordField = field.getObject();
        }
        AskRef userAsk;
        AskRef passwordAsk;
        if (userField) {
            StringT<wchar_t> label;
            String_Copy(userField->GetUserPrompt() != nullptr ? userField->GetUserPrompt() : "", &label);
            dialog->GuiGetAskObjectW(&userAsk, ICredUIAsk::ASK_USERNAME, label);
            StringT<wchar_t> preset;
            if (userField->GetPreset() != nullptr && *userField->GetPreset() != '\0')
                String_Copy(userField->GetPreset(), &preset);
            // The client's preset goes first, then the name put aside above, then the caller's. A
            // name filled in this way cannot be edited.
            const wchar_t* value = !preset.IsEmpty()                               ? static_cast<const wchar_t*>(preset)
                                   : !String_IsEmpty(m_userInfo->GetOldUserName()) ? m_userInfo->GetOldUserName()
                                                                                   : user;
            if (userAsk && value != nullptr && *value != L'\0') {
                userAsk->SetValueW(value);
                userAsk->SetDisabled(1);
            }
        }
        if (passwordField) {
            StringT<wchar_t> label;
            String_Copy(passwordField->GetUserPrompt() != nullptr ? passwordField->GetUserPrompt() : "", &label);
            dialog->GuiGetAskObjectW(&passwordAsk, ICredUIAsk::ASK_PASSWORD, label);
        }
        // Set last, so a name given by the caller replaces the preset.
        if (userAsk && user != nullptr)
            userAsk->SetValueW(user);
        HRESULT asked = Ask(dialog, description, userAsk, passwordAsk);
        if (FAILED(asked))
            return asked;
        if (userAsk)
            m_userInfo->SetUserName(userAsk->GetValueW());
        // Copied into a SecretW so that this copy is wiped on return.
        if (passwordAsk)
            password.Assign(passwordAsk->GetValueW());
    }
    ShowStatus(dialog, "QM_WAIT_SERVER", false);
    HRESULT rc = client->Send_Auth(m_userInfo->GetUserName(), password);
    // A refusal shows no popup: the stored user info is dropped, and on the next pass PrepareAuth
    // can show the client's message or error. Other failures are reported at once.
    if (rc == E_ACCESSDENIED)
        m_userInfo->DeleteUserInfo();
    else if (FAILED(rc))
        ReportStepFailure(dialog, rc, true);
    // Kept only if the server accepted it, the user typed it just now, and the policy allows
    // automatic enrolment tries.
    if (SUCCEEDED(rc) && !cached && PolicyInt(POL::KESTRIN::PROFILE::AUTOENROLL_TRIES) != 0)
        m_userInfo->SetPassword(password);
    return rc;
}

HRESULT CToken_KV::Open_Auth(ICredUI* dialog)
{
    StringT<wchar_t> description;
    const bool cached = PrepareAuth(dialog, description);
    if (dialog == nullptr)
        return E_FAIL;
    IKestrin* client = Client();
    // held owns the references while fields carries the plain pointers that GuiAsk takes as an
    // array; both must last until the prompt is over.
    std::vector<AskRef> held;
    std::vector<ICredUIAsk*> fields;
    AskRef passwordAsk;
    for (unsigned long i = 0;; ++i) {
        FieldRef field;
        if (FAILED(client->GetInputObjects(i, &field)) || !field)
            break;
        const char* type = field->GetType();
        AskRef ask;
        if (type != nullptr && String_CompareNoCase(type, "input") == 0) {
            dialog->GuiGetAskObjectW(&ask, ICredUIAsk::ASK_USERNAME, field->GetUserPromptW());
            const wchar_t* preset = field->GetPresetW();
            // The client's preset goes before the stored user name. Whatever is filled in is
            // locked against editing.
            const wchar_t* value = !String_IsEmpty(preset) ? preset : m_userInfo->GetUserName();
            if (ask && !String_IsEmpty(value)) {
                ask->SetValueW(value);
                ask->SetDisabled(1);
            }
        } else if (type != nullptr && String_CompareNoCase(type, "password") == 0) {
            dialog->GuiGetAskObjectW(&ask, ICredUIAsk::ASK_PASSWORD, field->GetUserPromptW());
            if (ask && cached) {
                SecretW password;
                m_userInfo->GetPassword(&password);
                ask->SetValueW(password);
                ask->SetDisabled(1);
            }
            // Remembered so that the typed password can be cached after success; with several
            // password fields the last one counts.
            passwordAsk = ask.getObject();
        } else {
            // A field of unknown type ends the step, since the prompt would be incomplete without
            // it.
            return E_FAIL;
        }
        if (!ask)
            return E_FAIL;
        // Ties the client's field to its prompt object, which is why Send_Auth is called below
        // without arguments.
        ask->AddKVInputField(field);
        fields.push_back(ask);
        held.push_back(ask);
    }
    if (fields.empty())
        return E_FAIL;
    // This form of GuiAsk does not go through Ask, so the prompt is counted here.
    ++m_prompts;
    HRESULT rc = dialog->GuiAsk(description, fields.size(), fields.data(), 0);
    if (FAILED(rc))
        return rc;
    ShowStatus(dialog, "QM_WAIT_SERVER", false);
    rc = client->Send_Auth();
    if (rc == E_ACCESSDENIED)
        m_userInfo->DeleteUserInfo();
    else if (FAILED(rc))
        ReportStepFailure(dialog, rc, true);
    if (SUCCEEDED(rc) && !cached && passwordAsk && PolicyInt(POL::KESTRIN::PROFILE::AUTOENROLL_TRIES) != 0) {
        SecretW password;
        password.Assign(passwordAsk->GetValueW());
        m_userInfo->SetPassword(password);
    }
    return rc;
}

HRESULT CToken_KV::Open_AuthSPNEGO(ICredUI* dialog, bool loginAs, const wchar_t* user)
{
    // Without a dialog here, the one stored by RunDialogue stays in use.
    if (dialog != nullptr)
        m_dialog = dialog;
    IKestrin* client = Client();
    if (client->GetProtocolVersion() == 1)
        WaitForKey(dialog);
    StringT<char> token;
    HRESULT rc = CreateSPNegoToken(m_dialog, loginAs, user, nullptr, &token);
    if (SUCCEEDED(rc))
        rc = client->Send_Auth_SPNEGO(token);
    // Wiped after success and failure alike.
    token.Burn();
    if (FAILED(rc) && !IsCancel(rc)) {
        StringT<wchar_t> text;
        unsigned code = 0;
        MakeQMErrorText(rc, &text, &code);
        if (dialog != nullptr)
            ClearStatus(dialog);
        GuiPopupErr(dialog, text, 0, false);
        StringT<char> narrow;
        String_Copy(static_cast<const wchar_t*>(text), &narrow);
        SECTRACE_FormatLn(nullptr, 1, "%s Enrollment failed", static_cast<const char*>(narrow));
        // Without loginAs a retry would use the same domain logon, so E_ABORT is returned, which
        // the loop treats as a cancel. With loginAs the Kerberos login is undone and m_spnegoUsed
        // reset, so the next pass asks for a new one.
        if (!loginAs)
            return E_ABORT;
        if (m_kerberos != nullptr)
            m_kerberos->Logout(dialog);
        m_spnegoUsed = false;
    }
    return rc;
}

HRESULT CToken_KV::CreateSPNegoToken(const char* service, char** token)
{
    // Takes the dialog, the mode and the user from the members of the running login.
    return CreateSPNegoToken(m_dialog, m_loginAs, m_userInfo->GetUserName(), service, token);
}

HRESULT CToken_KV::CreateSPNegoToken(ICredUI* dialog, bool loginAs, const wchar_t* user, const char*, char** token)
{
    if (token == nullptr)
        return E_INVALIDARG;
    *token = nullptr;
    // The Kerberos login is settled once for each dialogue; later tokens skip this block until
    // m_spnegoUsed is reset.
    if (!m_spnegoUsed) {
        if (!m_silent && dialog != nullptr)
            dialog->GuiMessage(ClientText(Client(), 2));
        if (m_kerberos == nullptr)
            m_kerberos = new (std::nothrow) CKerberos();
        if (m_kerberos == nullptr)
            return E_OUTOFMEMORY;
        // Without a domain logon there are no credentials to reuse, so an explicit login is
        // forced. Since that may need the user, a silent login is refused instead.
        if (!m_kerberos->IsDomainUser())
            loginAs = true;
        if (loginAs) {
            if (m_silent)
                return E_ACCESSDENIED;
            HRESULT hr = m_kerberos->Login(dialog);
            if (FAILED(hr))
                return hr;
        }
        ShowStatus(dialog, "QM_WAIT_SERVER", false);
        // Set only after the login went through, so a failed one is tried again on the next call.
        m_spnegoUsed = true;
    }
    // The policy's service name goes first. Without one it is built from the client's text 7:
    // "gate.example" gives "HTTP/gate.example".
    StringT<char> principal(m_policy.getObject(), POL::KESTRIN::PROFILE::SERVICE_PRINICPAL_NAME);
    if (principal.IsEmpty()) {
        StringT<char> host;
        String_Copy(ClientText(Client(), 7), &host);
        principal.Format("HTTP/%s", static_cast<const char*>(host));
    }
    AuxPtr<OctetString> spnego;
    if (FAILED(m_kerberos->CreateSPNEGOToken(dialog, principal, &spnego)) || !spnego) {
        if (loginAs)
            m_kerberos->Logout(dialog);
        return E_ACCESSDENIED;
    }
    StringT<char> userName;
    String_Copy(user != nullptr ? user : L"", &userName);
    SECTRACE_FormatLn(nullptr, 3, "Generate SPNEGO Token for service %s and user %s",
                      static_cast<const char*>(principal), static_cast<const char*>(userName));
    // Filled in only when no name is stored, so a name the user or caller gave is kept.
    if (String_IsEmpty(m_userInfo->GetUserName())) {
        StringT<wchar_t> kerberosUser;
        m_kerberos->GetUserName(&kerberosUser);
        m_userInfo->SetUserName(kerberosUser);
    }
    StringT<char> text;
    // Line breaks are taken out of the Base64 text so that the token is a single line. Detach then
    // hands the buffer to the caller, who has to free it.
    text.Base64Encode(spnego);
    text.Replace("\r", "");
    text.Replace("\n", "");
    if (text.IsEmpty())
        return E_FAIL;
    *token = text.Detach();
    return S_OK;
}

HRESULT CToken_KV::Open_NewPin(ICredUI* dialog)
{
    // The old password is about to be replaced, so the cached one goes even if the prompt is
    // cancelled later.
    m_userInfo->DeletePassword();
    if (dialog == nullptr)
        return E_FAIL;
    IKestrin* client = Client();
    if (!m_silent)
        dialog->GuiMessage(ClientText(client, 2));
    // The policy value read by ReadLoginPolicy chooses between password and PIN wording; anything
    // other than "password", in any case of letters, means a PIN.
    const bool password = m_newPinType.CompareNoCase("password") == 0;
    AskRef first;
    AskRef confirm;
    dialog->GuiGetAskObject(&first, password ? ICredUIAsk::ASK_NEW_PASSWORD : ICredUIAsk::ASK_NEW_PIN, nullptr);
    dialog->GuiGetAskObject(&confirm, ICredUIAsk::ASK_CONFIRM, nullptr);
    // Only the first field is required and only its value is sent; the confirmation is just passed
    // to the prompt.
    if (!first)
        return E_FAIL;
    HRESULT rc = Ask(dialog, GetString(password ? "QM_DESC_NEW_PASSWORD" : "QM_DESC_NEW_PIN"), first, confirm);
    if (FAILED(rc))
        return rc;
    ShowStatus(dialog, "QM_WAIT_SERVER", false);
    rc = client->Send_NewPin(first->GetValueW());
    if (FAILED(rc))
        m_userInfo->DeleteUserInfo();
    return rc;
}

HRESULT CToken_KV::Open_NextCode(ICredUI* dialog)
{
    // A login that needs another code cannot be repeated with the cached password, so it is
    // dropped.
    m_userInfo->DeletePassword();
    if (dialog == nullptr)
        return E_FAIL;
    IKestrin* client = Client();
    dialog->GuiMessage(ClientText(client, 2));
    AskRef userAsk;
    AskRef codeAsk;
    dialog->GuiGetAskObject(&userAsk, ICredUIAsk::ASK_USERNAME, nullptr);
    dialog->GuiGetAskObject(&codeAsk, ICredUIAsk::ASK_TOKENCODE, nullptr);
    if (!userAsk || !codeAsk)
        return E_FAIL;
    // The name is shown for information and locked; only the code goes to the server.
    userAsk->SetValueW(m_userInfo->GetUserName());
    userAsk->SetDisabled(1);
    HRESULT rc = Ask(dialog, GetString("QM_DESC_TOKENCODE"), userAsk, codeAsk);
    if (FAILED(rc))
        return rc;
    ShowStatus(dialog, "QM_WAIT_SERVER", false);
    return client->Send_NextCode(codeAsk->GetValueW());
}

HRESULT CToken_KV::Open_PKCS10(ICredUI* dialog)
{
    // The certificate request needs the finished key, so the login stops here for it whatever the
    // protocol version.
    WaitForKey(dialog);
    HRESULT rc = Client()->Send_PKCS10();
    if (FAILED(rc)) {
        Logout(dialog);
        ReportStepFailure(dialog, rc, true);
    }
    return rc;
}

HRESULT CToken_KV::Open_Done(ICredUI* dialog)
{
    IKestrin* client = Client();
    const wchar_t* message = ClientText(client, 2);
    // The closing message appears if the policy asks for it or the client is of type 1, but not in
    // a silent login.
    if (!m_silent && *message != L'\0' && dialog != nullptr
        && (PolicyMessageFlag(POL::KESTRIN::PROFILE::SHOW_SUCCESS_MESSAGE) || client->GetType() == 1))
        dialog->GuiPopup(message, 0);
    HRESULT rc = UpdateToken();
    if (FAILED(rc))
        return rc;
    // S_FALSE passes the FAILED test above. The user is told that the certificate is invalid, yet
    // the step returns S_OK and the login counts as done.
    if (rc == S_FALSE) {
        StringT<wchar_t> text;
        unsigned code = 0;
        MakeQMErrorText(E_QM_CERT_INVALID, &text, &code);
        GuiPopupErr(dialog, text, 0, true);
    }
    return S_OK;
}

HRESULT CToken_KV::CancelEvent()
{
    // The reference is taken under the lock and Cancel is called outside it. The client stays
    // alive even if DeleteSession drops m_kv meanwhile, and other threads are not held up by the
    // call.
    CComPtr<CComIID<IKestrin, &IID_IKestrin>> client;
    {
        CriticalCodeSection lock(&m_csSession);
        client = m_kv.getObject();
    }
    if (client)
        client->Cancel();
    return S_OK;
}

// The order matters: cancel the client, wait for the key thread, which uses the client through a
// plain pointer, then close the session at the server and drop m_kv. Without a client the thread
// is still waited for and the login's members are still reset.
HRESULT CToken_KV::DeleteSession(signed char forgetNames)
{
    CComPtr<CComIID<IKestrin, &IID_IKestrin>> client;
    {
        CriticalCodeSection lock(&m_csSession);
        client = m_kv.getObject();
    }
    if (client)
        client->Cancel();
    if (m_keyThread) {
        m_keyThread.Wait(-1);
        m_keyThread.Close();
    }
    if (client) {
        client->Send_DeleteSession(0);
        // Only the member is cleared under the lock. The local reference lasts until the function
        // returns, so the final release cannot happen while the lock is held.
        CriticalCodeSection lock(&m_csSession);
        m_kv = nullptr;
    }
    m_dialog = nullptr;
    m_loginAs = false;
    if (forgetNames)
        m_userInfo->DeleteUserNames();
    return S_OK;
}

}  // namespace ZELK::PSESVC
