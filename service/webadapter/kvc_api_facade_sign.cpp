// The facade's control requests, from pages and from client programs alike:
// the list of the user's certificates and tokens, and PKCS#7 signatures made
// with one of them once the user confirms in a credential dialog.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../core/create_object.h"
#include "../model/model_clients.h"
#include "kvc_api_facade_impl.h"
#include "qev_mzt.h"
#include "qev_results.h"
#include "zelk_alloc.h"
#include "zelk_gui_model.h"
#include "zelk_holders.h"
#include "zelk_module.h"
#include "zelk_strings.h"
#include "zelk_trace.h"

namespace ZELK::PSESVC {

namespace {

// Passed by Trace with each message, so the lines written by this code carry this module name.
constexpr const char* TRACE_MODULE = "webadapter";
constexpr const char* OWNCERTS_VIEW = "zelk.model.owncerts.and.kerberos.ex";
// Marks a profile in the signer information. sign() puts it before each profile name that does not
// already begin with it, so a plain name never reaches the signature layer.
constexpr const char* REAUTH = "[reauth]";
// Has two uses in sign(): as a requested profile it counts as no profile at all, and as an id it
// stands in for one the request left out.
constexpr const char* IMPLICIT = "<implicit>";
// The status of an input that is not Base64.
constexpr int kStatusBadInput = 12;

// Filled by the loader below. It can still be null at the time of a call, so MztEncode and MztSign
// each test the table and the entry they need and answer E_NOTIMPL.
API_COMMON* s_mzt = nullptr;
CLoadAPI s_loadMzt(nullptr, SEC_MZT_API, &s_mzt);

// The arguments are a va_list here, so the formatting goes to the variant that takes one; va_end
// must follow on the same path.
void Trace(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    SECTRACE_FormatLnV(TRACE_MODULE, static_cast<unsigned>(level), format, args);
    va_end(args);
}

// A string member of the request; empty when missing or of another type.
std::string Member(IJsonObject* request, const char* name)
{
    // The type is tested before the value is read. A member such as "id": 7 therefore reads as
    // empty, just like a missing one, and the callers apply their defaults to it.
    if (request == nullptr || request->getMemberType(name) != JSON_TYPE_STRING)
        return {};
    const char* value = request->getMemberStringValueStatic(name);
    return value != nullptr ? value : "";
}

// Gives the printable form of a distinguished name. A null name or a failed conversion yields an
// empty string, so a list entry still gets its member, only without text.
std::string NameText(const DName* name)
{
    auto* names = static_cast<const SEC_DNAME_TYPE_TABLE*>(SEC_TypeTable(fptr__common_types, SEC_TYPE_DName));
    char* text = nullptr;
    if (name == nullptr || names == nullptr || FAILED(names->to_text(name, &text)) || text == nullptr)
        return {};
    std::string result = text;
    // The text was allocated by the conversion; it is copied into the result first and then
    // released here.
    sec_free(text);
    return result;
}

// A new octet string of the crypto library over a copy of the bytes.
HRESULT WrapBytes(const unsigned char* bytes, uint64_t length, OctetString** out)
{
    const SEC_TYPE_TABLE* octets = SEC_TypeTable(fptr__common_types, SEC_TYPE_OctetString);
    if (octets == nullptr || octets->copy == nullptr)
        return E_FAIL;
    // The view only borrows the caller's bytes, and the table's copy function makes the new object
    // from it. The caller still has to free its own buffer, and *out is written only on success.
    OctetString view {length, const_cast<unsigned char*>(bytes)};
    void* copy = nullptr;
    HRESULT hr = octets->copy(&view, &copy);
    if (FAILED(hr))
        return hr;
    *out = static_cast<OctetString*>(copy);
    return S_OK;
}

// Ends the dialog once on every way out of a signing request.
class DialogEnd {
public:
    // Holds a bare pointer without a reference, so the object must be destroyed before the smart
    // pointer that owns the dialog. A null pointer makes the destructor do nothing.
    explicit DialogEnd(ICredUI* dialog) : m_dialog(dialog) {}
    ~DialogEnd()
    {
        if (m_dialog != nullptr)
            m_dialog->GuiEnd();
    }
    // A copy would end the same dialog a second time.
    DialogEnd(const DialogEnd&) = delete;
    DialogEnd& operator=(const DialogEnd&) = delete;

private:
    ICredUI* m_dialog;
};

}  // namespace

// Needs valid pointers for both arguments. *encoded is cleared before the table is tested, so
// after a later failure the caller finds null there and not an old value.
HRESULT CKVCAPIFacadeImpl::MztEncode(const OctetString* data, OctetString** encoded)
{
    const auto* mzt = ZELK_ApiCast<SEC_MZT_TABLE>(s_mzt);
    if (data == nullptr || encoded == nullptr)
        return E_INVALIDARG;
    *encoded = nullptr;
    if (mzt == nullptr || mzt->encode == nullptr)
        return E_NOTIMPL;
    unsigned char* out = nullptr;
    uint64_t length = 0;
    // The format name is passed with its length, 5 characters for "PKCS7", not counting the
    // terminator.
    HRESULT hr = mzt->encode("PKCS7", 5, data->data, data->length, &out, &length);
    if (FAILED(hr))
        return hr;
    hr = WrapBytes(out, length, encoded);
    // Freed whether or not the wrapping worked, since the result has its own copy of the bytes.
    sec_free(out);
    return hr;
}

// Works like MztEncode, with the signer name and both flags handed on unchanged. `signers` is not
// tested here: a null list goes to the table's function as it is.
HRESULT CKVCAPIFacadeImpl::MztSign(const char* name, unsigned char flag1, unsigned char flag2, const OctetString* data,
                                   SigRcpMztInformationListStruct* signers, OctetString** signature)
{
    const auto* mzt = ZELK_ApiCast<SEC_MZT_TABLE>(s_mzt);
    if (name == nullptr || data == nullptr || signature == nullptr)
        return E_INVALIDARG;
    *signature = nullptr;
    if (mzt == nullptr || mzt->sign == nullptr)
        return E_NOTIMPL;
    unsigned char* out = nullptr;
    uint64_t length = 0;
    HRESULT hr =
        mzt->sign("PKCS7", 5, name, std::strlen(name), flag1, flag2, data->data, data->length, signers, &out, &length);
    if (FAILED(hr))
        return hr;
    hr = WrapBytes(out, length, signature);
    sec_free(out);
    return hr;
}

// Paths are compared exactly, including case. The results are HTTP numbers although the type is
// HRESULT, so a caller must compare them with 200: FAILED() does not catch 500, which is positive.
// `caller` only reaches sign(), where it becomes the URL set on the client.
HRESULT CKVCAPIFacadeImpl::transact(const char* caller, const char* path, IJsonObject* request, IJsonObject* response)
{
    if (path == nullptr || response == nullptr)
        return 500;
    if (std::strcmp(path, "mzt/sign") == 0)
        return sign(caller, request, response);
    if (std::strcmp(path, "kvc/getprofiles") == 0)
        return profileList(request, response);
    return 500;
}

// Status 0 is set first and HTTP 200 is answered on every path. When the array or the view cannot
// be created, the caller sees an empty or missing list, not an error.
int CKVCAPIFacadeImpl::profileList(IJsonObject* request, IJsonObject* answer)
{
    answer->setMemberNumberValue("status", 0);
    // Any text containing "sign" turns the filter on; "list" or a missing operation leaves it off.
    const bool signOnly = Member(request, "operation").find("sign") != std::string::npos;
    AuxRefPtr<IJsonArray> profiles;
    if (FAILED(answer->createMemberArrayValue("profiles", &profiles)) || !profiles)
        return 200;
    AuxRefPtr<IGUIModelContainer> view;
    if (FAILED(ZELK_CreateObject("zelk", OWNCERTS_VIEW, &view)) || !view)
        return 200;
    // Counts entries written, while `index` counts elements of the view. If element 0 is filtered
    // out, element 1 still becomes entry 0 and the array has no gap.
    unsigned long count = 0;
    for (unsigned long index = 0;; ++index) {
        AuxRefPtr<IGUIModel> element;
        // The view is not asked for its size; the first index without an element ends the list.
        if (FAILED(view->GetElement(index, IID_IGUIModel, reinterpret_cast<void**>(&element))) || !element)
            break;
        AuxRefPtr<IGUIModelOwnCert> own;
        AuxRefPtr<IGUIModelToken> token;
        // The certificate interface is tried first, so an element offering both interfaces is
        // listed as a certificate. One offering neither is passed over without using up an entry.
        if (SUCCEEDED(element->QueryInterface(IID_IGUIModelOwnCert, reinterpret_cast<void**>(&own))) && own) {
            const Certificate* certificate = own->GetCert();
            if (certificate == nullptr)
                continue;
            const KeyUsage* usage = const_cast<Certificate*>(certificate)->getExtKeyUsage(nullptr);
            // A certificate without the key usage extension is not restricted and stays in the
            // list. With the extension, either of the two signing bits is enough; one that only
            // allows key encipherment is dropped when signing was asked for.
            if (signOnly && usage != nullptr && usage->digitalSignature == 0 && usage->nonRepudiation == 0)
                continue;
            AuxRefPtr<IJsonObject> entry;
            if (FAILED(profiles->createItemObjectValue(count, &entry)) || !entry)
                break;
            ++count;
            entry->setMemberStringValue("name", own->GetSlot());
            entry->setMemberStringValue("subject",
                                        NameText(const_cast<Certificate*>(certificate)->getSubject()).c_str());
            entry->setMemberStringValue("issuer", NameText(const_cast<Certificate*>(certificate)->getIssuer()).c_str());
        } else if (SUCCEEDED(element->QueryInterface(IID_IGUIModelToken, reinterpret_cast<void**>(&token))) && token) {
            AuxRefPtr<IJsonObject> entry;
            if (FAILED(profiles->createItemObjectValue(count, &entry)) || !entry)
                break;
            ++count;
            entry->setMemberStringValue("name", token->GetTokenName());
            // Only the token's first certificate supplies a subject. A token without one is listed
            // by name alone, and the signing filter is not applied to tokens.
            AuxRefPtr<IGUIModelOwnCert> first;
            if (SUCCEEDED(token->GetOwnCert(0, &first)) && first && first->GetCert() != nullptr)
                entry->setMemberStringValue("subject",
                                            NameText(const_cast<Certificate*>(first->GetCert())->getSubject()).c_str());
        }
    }
    return 200;
}

// `hr` carries the first failure through the steps: each later step runs only while it is a
// success, and the end reports it. The HTTP status is 200 in every case; the outcome is in the
// answer's "status" member, 0 with "output" or another number with "error".
int CKVCAPIFacadeImpl::sign(const char* url, IJsonObject* request, IJsonObject* answer)
{
    std::string id = Member(request, "id");
    std::string profile = Member(request, "profile");
    const std::string input = Member(request, "input");
    const std::string description = Member(request, "description");
    // An empty profile and "<implicit>" both become "[reauth]", "Office" becomes "[reauth]Office",
    // and "[reauth]Office" stays as it is.
    if (profile.empty() || profile == IMPLICIT)
        profile = REAUTH;
    else if (profile.compare(0, std::strlen(REAUTH), REAUTH) != 0)
        profile = REAUTH + profile;
    if (id.empty())
        id = IMPLICIT;

    // One request at a time: the active client holds one dialog.
    std::lock_guard<std::mutex> serial(m_signing);
    // Started here, before any question can reach it: a dialog that a thread
    // of its own started later refused the question, and the signature went
    // on unasked. Without a dialog nothing is signed, for the same reason.
    AuxRefPtr<ICredUI> dialog;
    HRESULT hr = ZELK_CreateObject("zelkgui", "zelk.dlgcred", &dialog);
    if (SUCCEEDED(hr) && !dialog)
        hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        hr = dialog->GuiStart(ICredUI::GUIMODE_DEFAULT, false);
        // A dialog that did not start is let go here, so the guard below gets null and does not
        // end it.
        if (FAILED(hr))
            dialog.Free();
    }
    // Declared after `dialog`, so it is destroyed first and ends the dialog while the reference is
    // still held.
    DialogEnd end(dialog);
    // The signature layer asks through the active client's dialog; a request
    // that cannot attach it there is refused, since without it the layer
    // takes the road that asks nothing.
    AuxRefPtr<CModelClient> client;
    if (SUCCEEDED(hr)) {
        hr = CModelClients::GetActiveClient(&client);
        // Success without a client is turned into a refusal, so the code below may use `client`
        // whenever `hr` is a success.
        if (SUCCEEDED(hr) && !client)
            hr = E_ACCESSDENIED;
        if (SUCCEEDED(hr))
            hr = client->SetCredUi(dialog);
        if (FAILED(hr))
            Trace(2, "mzt/sign: no active client takes the dialog (%08x), nothing is signed",
                  static_cast<unsigned>(hr));
    }
    if (SUCCEEDED(hr)) {
        client->SetURL(url != nullptr ? url : "");
        client->SetAction("MZT-Sign");
        client->SetDescription(description.c_str());
    }

    AuxPtr<OctetString> data;
    // The type is tested again because Member() returns an empty string for a missing input as
    // well. This check does not look at `hr`: input that cannot be decoded answers status 12 even
    // when the dialog or the client has already failed.
    if (request == nullptr || request->getMemberType("input") != JSON_TYPE_STRING
        || FAILED(String_Base64Decode(input.c_str(), &data)) || !data) {
        answer->setMemberNumberValue("status", kStatusBadInput);
        answer->setMemberStringValue("error", "failed to decode input");
        return 200;
    }
    AuxPtr<OctetString> encoded;
    if (SUCCEEDED(hr))
        hr = MztEncode(data, &encoded);
    AuxPtr<OctetString> signature;
    if (SUCCEEDED(hr)) {
        // The structure borrows the characters of `id` and `profile`, which outlive the call. The
        // list has one element, ended by the null link.
        SigRcpMztInformationStruct signer {};
        signer.identity = id.c_str();
        signer.identityLength = id.size();
        signer.profile = profile.c_str();
        signer.profileLength = profile.size();
        SigRcpMztInformationListStruct signers {&signer, nullptr};
        // The signature is made over the wrapped PKCS#7 data from MztEncode, not over the decoded
        // input itself.
        hr = MztSign("DFAULT", 1, 0, encoded, &signers, &signature);
    }
    StringT<char> text;
    if (SUCCEEDED(hr)
        && (!signature || FAILED(String_Base64Encode(signature, &text)) || static_cast<const char*>(text) == nullptr))
        hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        std::string output;
        // Drops the line breaks of the Base64 text: "MIIC\r\nAAAA" becomes "MIICAAAA", so the
        // output is one line.
        for (const char* c = static_cast<const char*>(text); *c != 0; ++c)
            if (*c != '\r' && *c != '\n')
                output += *c;
        answer->setMemberNumberValue("status", 0);
        answer->setMemberStringValue("output", output.c_str());
        return 200;
    }
    char error[48];
    // The code is printed as a signed decimal, so 0x80004005 reads "failed with rc=-2147467259".
    // That is 26 characters, well inside the buffer, and the "status" member carries the same
    // number.
    std::snprintf(error, sizeof error, "failed with rc=%d", static_cast<int>(hr));
    Trace(3, "mzt/sign: %s", error);
    answer->setMemberNumberValue("status", static_cast<int>(hr));
    answer->setMemberStringValue("error", error);
    return 200;
}

}  // namespace ZELK::PSESVC
