// The service PSE's real PSE: the crypto library's own PSE of the same
// security context, opened on demand by one opener at a time, with the
// password dialogs of a missing or locked "pse.zip", the recovery of a
// corrupt one, the trust update and the forwarding of what the service PSE
// does not decide itself.
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <string>

#include "../tokens/trust.h"
#include "create_object.h"
#include "dialog_texts.h"
#include "qev_config.h"
#include "qev_io.h"
#include "qev_results.h"
#include "zelk_module.h"
#include "zelk_resloader.h"
#include "zelk_trace.h"
#include "zelkpse.h"

// The module's binding of the resource loader, for the dialogs' texts.
ZELK_RESLOADER_CLIENT_BINDING();

namespace ZELK::PSESVC {
namespace {

// Opens the crypto library's PSE behind the service PSE and passes calls on to it. A forwarded
// call first goes through needRealPSE, which lets one caller at a time run OpenRealPSE while
// others wait; that either takes the PSE the library produces and tries to log in, or has create
// make one through a dialog. RunDialog starts the dialog on the calling thread and asks the
// questions on a worker thread, with m_credDialog shared between them. The logins use m_realPSE as
// soon as it is set, since waiting for the opening from inside it would never end.
API_COMMON* s_pse = nullptr;
API_COMMON* s_config = nullptr;
API_COMMON* s_io = nullptr;
CLoadAPI s_loadPse(nullptr, "SEC_PSE_1", &s_pse);
CLoadAPI s_loadConfig(nullptr, SEC_CONFIG_API, &s_config);
CLoadAPI s_loadIo(nullptr, SEC_IO_API, &s_io);

HRESULT sec_pse_create_PSE(PSE** out, ASC* asc, SECAttribute* attributes)
{
    // A missing table or an empty entry gives E_FAIL, so an API that did not load shows as a
    // failed opening and not as a call through null.
    const SEC_PSE_TABLE* table = ZELK_ApiCast<SEC_PSE_TABLE>(s_pse);
    if (table == nullptr || table->create_PSE == nullptr)
        return E_FAIL;
    return table->create_PSE(out, asc, attributes);
}

HRESULT sec_pse_initialize_PSE(const char* name, const char* password)
{
    const SEC_PSE_TABLE* table = ZELK_ApiCast<SEC_PSE_TABLE>(s_pse);
    if (table == nullptr || table->initialize_PSE == nullptr)
        return E_FAIL;
    return table->initialize_PSE(name, password);
}

// "pse.zip" of the PSE folder moved to "pse.zip.corrupt-<UTC time>" beside
// it, so that the keys and lists in it can still be recovered.
HRESULT SetCorruptFileAside()
{
    const SEC_CONFIG_TABLE* config = ZELK_ApiCast<SEC_CONFIG_TABLE>(s_config);
    const SEC_IO_TABLE* io = ZELK_ApiCast<SEC_IO_TABLE>(s_io);
    // Checked before anything is touched: a missing entry leaves "pse.zip" where it was.
    if (config == nullptr || config->get_PSE_dir == nullptr || io == nullptr || io->cat_path == nullptr
        || io->Rename == nullptr)
        return E_FAIL;
    char buffer[512];
    const char* dir = nullptr;
    HRESULT hr = config->get_PSE_dir(buffer, sizeof buffer, &dir);
    // The folder is read through dir, not buffer, so a success that leaves dir null is turned into
    // E_FAIL.
    if (FAILED(hr) || dir == nullptr)
        return FAILED(hr) ? hr : E_FAIL;
    char stamp[64];
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    // The fixed text has 16 characters and the time 14 digits, so with the ending null the name
    // takes 31 of the 64 bytes.
    std::strftime(stamp, sizeof stamp, "pse.zip.corrupt-%Y%m%d%H%M%S", &utc);
    char* from = nullptr;
    char* to = nullptr;
    hr = io->cat_path(dir, SEC_PSE_FILE_NAME, &from);
    if (SUCCEEDED(hr))
        hr = io->cat_path(dir, stamp, &to);
    if (SUCCEEDED(hr))
        hr = io->Rename(from, to);
    // Written on success and failure alike; the last value tells whether the move was done.
    SECTRACE_FormatLnEx(nullptr, 2, 0, "PSE file %s is corrupt, moved to %s: %8x", from ? from : "", stamp,
                        static_cast<unsigned>(hr));
    sec_free(from);
    sec_free(to);
    return hr;
}

// A resource text of the dialogs' bundle, empty when there is none.
std::wstring Text(IResourceManager* resources, const char* key)
{
    // The text is copied into the returned string, so a caller can pass its c_str() to a dialog
    // call. Without resources the dialog still runs, with empty texts.
    const wchar_t* text = resources ? resources->GetW(key) : nullptr;
    return text ? text : L"";
}

// A password from a dialog field, wiped when it goes.
struct Password {
    std::string text;
    explicit Password(ICredUIAsk* field)
    {
        const char* value = field ? field->GetValue() : nullptr;
        if (value)
            text = value;
    }
    ~Password()
    {
        // A plain memset just before the string is freed could be optimised away; OPENSSL_cleanse
        // is not.
        if (!text.empty())
            OPENSSL_cleanse(text.data(), text.size());
    }
    // Not copyable, so that no second copy of the characters outlives the wipe.
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
};

}  // namespace

// Success means that the opening is over, not that the PSE is unlocked or even there, so callers
// still check m_realPSE. Example: releaseTokenCache opens quietly and the PSE stays locked;
// listApplObjects then passes quiet as false, finds m_open set but neither m_loggedIn nor
// m_passwordAsked, and takes the unlock branch. After that one question done() holds for later
// callers too, even if the user cancelled.
HRESULT ZELKPSE::needRealPSE(bool quiet)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::needRealPSE");
    // A quiet first opening leaves the PSE locked; the first caller that
    // needs its key or writes to it unlocks it.
    auto done = [this, quiet] { return m_open.load() && (quiet || m_loggedIn.load() || m_passwordAsked.load()); };
    if (done())
        return trace.result = S_OK;
    // Refused before m_opening is claimed, so no waiter depends on a caller that has no context to
    // open with.
    if (m_asc == nullptr)
        return trace.result = -1;
    bool unlock = false;
    {
        std::unique_lock<std::mutex> lock(m_openLock);
        // Counts finished openings, so a change across the wait means that one ended meanwhile.
        // With seen at 4 and m_openings now 5 but m_open still false, a quiet caller takes
        // m_openResult instead of trying again; if it still reads 4, the caller opens by itself.
        // Unlock rounds are not counted.
        uint64_t seen = m_openings;
        while (m_opening)
            m_openDone.wait(lock);
        if (done())
            return trace.result = S_OK;
        unlock = m_open.load();
        // A concurrent opening that failed is this caller's outcome too,
        // unless it was quiet and this caller may ask the user.
        if (!unlock && m_openings != seen && (quiet || !m_openQuiet))
            return trace.result = m_openResult;
        m_opening = true;
    }
    if (unlock) {
        // The result is dropped: a PSE that stays locked is still open, and the real PSE answers
        // the call that follows. Waiters then find m_loggedIn or m_passwordAsked set and return
        // without a second dialog.
        login(false);
        std::lock_guard<std::mutex> lock(m_openLock);
        m_opening = false;
        m_openDone.notify_all();
        return trace.result = S_OK;
    }
    // Runs without m_openLock, as a dialog can stay up for long; m_opening alone keeps other
    // openers out.
    trace.result = OpenRealPSE(quiet);
    {
        std::lock_guard<std::mutex> lock(m_openLock);
        m_opening = false;
        m_openResult = trace.result;
        m_openQuiet = quiet;
        ++m_openings;
    }
    m_openDone.notify_all();
    return trace.result;
}

HRESULT ZELKPSE::OpenRealPSE(bool quiet)
{
    PSE* produced = nullptr;
    HRESULT hr = sec_pse_create_PSE(&produced, m_asc, nullptr);
    // Keeping this object as its own real PSE would make forwarded calls call themselves without
    // end. The reference is given back and m_open stays false, so a later call tries again.
    if (produced == this) {
        produced->Release();
        return -1;
    }
    if (produced == nullptr) {
        if (!quiet)
            hr = create();
    } else {
        // Takes over the reference from create_PSE. It must be set before login, which answers -1
        // without a real PSE. The login's result is dropped, since a locked PSE counts as open.
        m_realPSE.store(produced);
        login(quiet);
    }
    // Set after m_realPSE and the login attempt, because done() also reads it without the lock and
    // a caller that sees it true goes straight to m_realPSE.
    if (m_realPSE.load() != nullptr)
        m_open.store(true);
    updateTrust();
    return hr;
}

// RunDialog tells only whether the dialog started, and the worker's code is not read, so the
// outcome is judged by m_realPSE. A cancelled question or a failed initialisation leaves it null
// and gives -1; a login that fails after Adopt still gives S_OK.
HRESULT ZELKPSE::create()
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::create");
    if (m_loggedIn.load())
        return trace.result = S_OK;
    if (m_realPSE.load() != nullptr)
        return trace.result = -1;
    trace.result = RunDialog(&ZELKPSE::CreateWorker);
    if (FAILED(trace.result))
        return trace.result;
    return trace.result = m_realPSE.load() != nullptr ? S_OK : -1;
}

// S_FALSE means open but locked, and as a success code it passes a FAILED check. S_OK after the
// dialog tells only that it ran; m_loggedIn tells whether the password was accepted.
HRESULT ZELKPSE::login(bool quiet)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::login");
    if (m_loggedIn.load())
        return trace.result = S_OK;
    if (m_realPSE.load() == nullptr)
        return trace.result = -1;
    loginAutomatic();
    if (m_loggedIn.load())
        return trace.result = S_OK;
    if (quiet)
        return trace.result = S_FALSE;
    // Set before the dialog runs, so a cancelled question or a wrong password counts as asked and
    // needRealPSE does not bring the dialog up again.
    m_passwordAsked.store(true);
    // A dialog that could not be made leaves the PSE locked, as on the quiet path.
    if (FAILED(RunDialog(&ZELKPSE::LoginWorker)))
        return trace.result = S_FALSE;
    return trace.result = S_OK;
}

// The worker must call Release once at its end, for the AddRef made before its thread starts; only
// when no thread was made is that reference given back here. m_credDialog is filled before the
// thread exists because the worker fetches its dialog from there. The result is that of making or
// starting the dialog, not the user's answer.
HRESULT ZELKPSE::RunDialog(unsigned (ZELKPSE::*worker)())
{
    AuxRefPtr<ICredUI> dialog;
    HRESULT hr = ZELK_CreateObject("zelkgui", "zelk.dlgcred", &dialog);
    if (FAILED(hr))
        return hr;
    if (!dialog)
        return E_FAIL;
    {
        std::lock_guard<std::mutex> lock(m_dialogLock);
        m_credDialog = static_cast<ICredUI*>(dialog);
    }
    // The worker holds the object for as long as it runs.
    AddRef();
    Thread thread;
    hr = Thread::Create(&thread, this, worker);
    if (FAILED(hr)) {
        Release();
        return hr;
    }
    // The worker may ask before this start: its question waits for it.
    hr = dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, true);
    // The worker has ended the dialog and only returns now; waiting for it
    // keeps its last steps inside the caller's operation. A dialog that did
    // not start is ended here, which refuses the worker's question, and the
    // worker ends on its own.
    if (SUCCEEDED(hr))
        thread.Wait(-1);
    else
        dialog->GuiEnd();
    return hr;
}

unsigned ZELKPSE::CreateWorker()
{
    // Release may drop the last reference, so the code is kept in a local and no member is touched
    // after it.
    unsigned code = static_cast<unsigned>(createThread());
    Release();
    return code;
}

unsigned ZELKPSE::LoginWorker()
{
    unsigned code = static_cast<unsigned>(loginThread());
    Release();
    return code;
}

HRESULT ZELKPSE::createThread()
{
    AuxRefPtr<ICredUI> dialog;
    {
        std::lock_guard<std::mutex> lock(m_dialogLock);
        dialog = static_cast<ICredUI*>(m_credDialog);
    }
    AuxRefPtr<IResourceManager> resources;
    DialogTexts(&resources);
    PSE* own = nullptr;
    // Asked for the result code alone; a PSE that does come back is released at once. No PSE leads
    // to the question for a new password, a corrupt one to the message and the move, and any other
    // code ends the dialog without a question.
    HRESULT code = m_asc ? m_asc->getOwnPSE(&own) : E_FAIL;
    if (own != nullptr)
        own->Release();

    std::wstring label = Text(resources, "DLG_CRED_PSE_PASSWORD");
    AuxRefPtr<ICredUIAsk> password;
    AuxRefPtr<ICredUIAsk> confirm;
    dialog->GuiGetAskObjectW(&password, ICredUIAsk::ASK_NEW_PASSWORD, label.c_str());
    dialog->GuiGetAskObjectW(&confirm, ICredUIAsk::ASK_CONFIRM, nullptr);

    if (code == E_PSE_NOPSE) {
        std::wstring question = Text(resources, "DLG_CRED_PSE_INIT_PASSWORD");
        code = dialog->GuiAsk(question.c_str(), password, confirm, nullptr, nullptr);
        if (SUCCEEDED(code)) {
            Password secret(password);
            code = sec_pse_initialize_PSE(nullptr, secret.text.c_str());
            // Adopt must come before the login: with m_realPSE still null, loginWithPassword would
            // call needRealPSE and wait for the opening, which is itself waiting for this worker.
            if (SUCCEEDED(code))
                code = Adopt();
            if (SUCCEEDED(code))
                code = loginWithPassword(nullptr, reinterpret_cast<const unsigned char*>(secret.text.data()),
                                         secret.text.size());
            if (SUCCEEDED(code))
                code = createAutomatic(secret.text.c_str());
        }
    } else if (code == E_PSE_CORRUPT) {
        std::wstring message = Text(resources, "ERR_PSE_CORRUPT");
        dialog->GuiUpdate(ICredUI::GUIITEM_MESSAGE, message.c_str(), 0);
        SetCorruptFileAside();
    }
    dialog->GuiEnd();
    return code;
}

// Needs m_asc, which createThread has already used to get E_PSE_NOPSE. On success the reference
// from getOwnPSE passes to m_realPSE; if the answer is this object, it is released and refused, as
// in OpenRealPSE.
HRESULT ZELKPSE::Adopt()
{
    PSE* own = nullptr;
    HRESULT hr = m_asc->getOwnPSE(&own);
    if (FAILED(hr))
        return hr;
    if (own == nullptr || own == this) {
        if (own)
            own->Release();
        return -1;
    }
    m_realPSE.store(own);
    return S_OK;
}

// Gives S_OK whatever the user does. A cancelled question or a wrong password shows only in
// m_loggedIn staying false.
HRESULT ZELKPSE::loginThread()
{
    AuxRefPtr<ICredUI> dialog;
    {
        std::lock_guard<std::mutex> lock(m_dialogLock);
        dialog = static_cast<ICredUI*>(m_credDialog);
    }
    AuxRefPtr<IResourceManager> resources;
    DialogTexts(&resources);
    std::wstring label = Text(resources, "DLG_CRED_PSE_PASSWORD");
    AuxRefPtr<ICredUIAsk> password;
    dialog->GuiGetAskObjectW(&password, ICredUIAsk::ASK_PASSWORD, label.c_str());
    if (SUCCEEDED(dialog->GuiAsk(label.c_str(), password, nullptr, nullptr, nullptr))) {
        Password secret(password);
        if (SUCCEEDED(loginWithPassword(nullptr, reinterpret_cast<const unsigned char*>(secret.text.data()),
                                        secret.text.size())))
            createAutomatic(secret.text.c_str());
    }
    dialog->GuiEnd();
    return S_OK;
}

HRESULT ZELKPSE::createAutomatic(const char*)
{
    return S_OK;
}

HRESULT ZELKPSE::loginThreadCreatePassword()
{
    cred_initCredUpdate();
    cred_finalCredUpdate();
    return S_OK;
}

HRESULT ZELKPSE::loginAutomatic()
{
    return loginBySystemParameters(nullptr);
}

// Also called after a trusted certificate was added to or deleted from the real PSE, so that the
// trust store follows the change. OpenRealPSE ignores the result: a failed import does not fail
// the opening.
HRESULT ZELKPSE::updateTrust()
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::updateTrust");
    AuxRefPtr<CTrust> trust;
    trace.result = CSingletonFactoryImpl<CTrust>::New(&trust);
    if (FAILED(trace.result))
        return trace.result;
    return trace.result = trust->importTrustFromPSE(m_realPSE.load());
}

// ---- Forwarding -----------------------------------------------------------

#define ZELKPSE_FORWARD(name, quiet, call)                                                                             \
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::" #name);                                                        \
    trace.result = needRealPSE(quiet);                                                                                 \
    if (FAILED(trace.result))                                                                                          \
        return trace.result;                                                                                           \
    PSE* real = m_realPSE.load();                                                                                      \
    if (real == nullptr)                                                                                               \
        return trace.result;                                                                                           \
    return trace.result = real->call

// Like the other forwards that pass quiet as false, this can bring up a password dialog and block
// until it ends. If needRealPSE succeeds but there is no real PSE, its result is returned and out
// is not written.
HRESULT ZELKPSE::listApplObjects(SET_OF_String** out)
{
    ZELKPSE_FORWARD(listApplObjects, false, listApplObjects(out));
}

HRESULT ZELKPSE::searchSlotInfos(SET_OF_SecSlotInfo** out)
{
    ZELKPSE_FORWARD(searchSlotInfos, false, searchSlotInfos(out));
}

HRESULT ZELKPSE::writeSlotInfos(SET_OF_SecSlotInfo* infos)
{
    ZELKPSE_FORWARD(writeSlotInfos, false, writeSlotInfos(infos));
}

HRESULT ZELKPSE::readSlotInfos(SET_OF_SecSlotInfo** out)
{
    ZELKPSE_FORWARD(readSlotInfos, false, readSlotInfos(out));
}

HRESULT ZELKPSE::addCertInfoListItem(const PersonalCertificateInfo* info)
{
    ZELKPSE_FORWARD(addCertInfoListItem, false, addCertInfoListItem(info));
}

HRESULT ZELKPSE::deleteCertInfoListItem(const char* tokenName, const char* keyId, const char* label,
                                        unsigned long number)
{
    ZELKPSE_FORWARD(deleteCertInfoListItem, false, deleteCertInfoListItem(tokenName, keyId, label, number));
}

HRESULT ZELKPSE::getPasswordList(SET_OF_PIN_Info** out)
{
    ZELKPSE_FORWARD(getPasswordList, false, getPasswordList(out));
}

HRESULT ZELKPSE::addPasswordListItem(const char* item0, const char* item1, const char* item2, const char* item3,
                                     const char* item4)
{
    ZELKPSE_FORWARD(addPasswordListItem, false, addPasswordListItem(item0, item1, item2, item3, item4));
}

HRESULT ZELKPSE::deletePasswordListItem(const char* item0, const char* item1, const char* item2, const char* item3,
                                        const char* item4, unsigned long number)
{
    ZELKPSE_FORWARD(deletePasswordListItem, false, deletePasswordListItem(item0, item1, item2, item3, item4, number));
}

// The one macro forward with quiet true: dropping a token cache never asks the user for a
// password.
HRESULT ZELKPSE::releaseTokenCache(const char* tokenName)
{
    ZELKPSE_FORWARD(releaseTokenCache, true, releaseTokenCache(tokenName));
}

HRESULT ZELKPSE::getPseFileName(const char** name)
{
    ZELKPSE_FORWARD(getPseFileName, false, getPseFileName(name));
}

HRESULT ZELKPSE::cred_list(SET_OF_String** out)
{
    ZELKPSE_FORWARD(cred_list, false, cred_list(out));
}

HRESULT ZELKPSE::cred_getParameters(const char* name, CredType* type, unsigned char* flag, unsigned long* value)
{
    ZELKPSE_FORWARD(cred_getParameters, false, cred_getParameters(name, type, flag, value));
}

HRESULT ZELKPSE::cred_initCredUpdate()
{
    ZELKPSE_FORWARD(cred_initCredUpdate, false, cred_initCredUpdate());
}

HRESULT ZELKPSE::cred_delete(const char* name)
{
    ZELKPSE_FORWARD(cred_delete, false, cred_delete(name));
}

HRESULT ZELKPSE::cred_addPassword(const char* name, const unsigned char* password, unsigned long length,
                                  const unsigned char* secret, unsigned long secretLength)
{
    ZELKPSE_FORWARD(cred_addPassword, false, cred_addPassword(name, password, length, secret, secretLength));
}

HRESULT ZELKPSE::cred_addSystemParameters(const char* name, const char* parameters)
{
    ZELKPSE_FORWARD(cred_addSystemParameters, false, cred_addSystemParameters(name, parameters));
}

HRESULT ZELKPSE::cred_change(const char* name, const unsigned char* password, unsigned long length,
                             const char* newPassword, unsigned long newLength)
{
    ZELKPSE_FORWARD(cred_change, false, cred_change(name, password, length, newPassword, newLength));
}

HRESULT ZELKPSE::cred_finalCredUpdate()
{
    ZELKPSE_FORWARD(cred_finalCredUpdate, false, cred_finalCredUpdate());
}

// The two logins run inside an opening too (the opener's automatic login and
// the dialog worker's password), so a real PSE already produced is used
// without waiting for the opening to end.
HRESULT ZELKPSE::loginBySystemParameters(const char* name)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::loginBySystemParameters");
    PSE* real = m_realPSE.load();
    if (real == nullptr) {
        // Both a failed opening and one that produced no PSE are reported as E_PSE_NOTSUPPORTED,
        // unlike loginWithPassword, which hands on the result of needRealPSE.
        if (FAILED(needRealPSE(true)) || (real = m_realPSE.load()) == nullptr)
            return trace.result = E_PSE_NOTSUPPORTED;
    }
    return trace.result = real->loginBySystemParameters(name);
}

HRESULT ZELKPSE::loginWithPassword(const char* name, const unsigned char* password, unsigned long length)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::loginWithPassword");
    PSE* real = m_realPSE.load();
    if (real == nullptr) {
        trace.result = needRealPSE(true);
        if (FAILED(trace.result))
            return trace.result;
        if ((real = m_realPSE.load()) == nullptr)
            return trace.result;
    }
    trace.result = real->loginWithPassword(name, password, length);
    // Ends the asking: needRealPSE with quiet false and login both return at once from now on.
    if (SUCCEEDED(trace.result))
        m_loggedIn.store(true);
    return trace.result;
}

// Does not open anything, so the answer is "PSE" until a real PSE is there and that one's own type
// afterwards.
const char* ZELKPSE::getType()
{
    PSE* real = m_realPSE.load();
    return real ? real->getType() : "PSE";
}

// Like cmp and print, works only on a real PSE that is already there and gives -1 otherwise,
// without starting an opening.
HRESULT ZELKPSE::cpy(PSE** out)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::cpy");
    PSE* real = m_realPSE.load();
    return trace.result = real ? real->cpy(out) : -1;
}

int ZELKPSE::cmp(const PSE* other)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::cmp");
    PSE* real = m_realPSE.load();
    return trace.result = real ? real->cmp(other) : -1;
}

HRESULT ZELKPSE::print(char** out, const char* indent, PRINT_CTX* context)
{
    SECTRACE_Fkt_IMPL<HRESULT> trace("%8x", "ZELKPSE::print");
    PSE* real = m_realPSE.load();
    return trace.result = real ? real->print(out, indent, context) : -1;
}

}  // namespace ZELK::PSESVC
