/*
 * Presents the certificates of the process's PSE as a container of read-only attribute views. The
 * container's creator binds the PSE table first, because the constructor already runs the first
 * refresh. A refresh fetches the current records, keeps the views whose records appear again at
 * the same address, creates views for the others and releases the rest. A new view takes its
 * record over from the fetched list and answers attribute queries with copies of the record's
 * texts.
 */
#include "own_certificates.h"

#include <mutex>

#include "core/core_bindings.h"
#include "pse_access.h"
#include "qev_fork.h"
#include "zelk_class.h"
#include "zelk_module.h"

namespace kestrin::base {
namespace {

API_COMMON* fptr__pse = nullptr;
CUnloadAPI s_unloadPse(&fptr__pse);
std::mutex s_bindPse;
ZELK_ForkHandled s_bindPseForked(s_bindPse);

CZELK_CLASS s_ownCertificates("zelkbase", ZELK_CLASS_OWN_CERTIFICATES, COwnCertificates::New);

// A copy of `text` in *value through the library's text type; the receiver owns it.
void AnswerText(SECAttribute* a, const char* text)
{
    const SEC_TYPE_TABLE* strings = CommonType(SEC_TYPE_String);
    void* copy = nullptr;
    if (text != nullptr && strings != nullptr && strings->copy != nullptr)
        strings->copy(text, &copy);
    // With no text, or when the copy fails, the value and type are null and owned is 0, yet
    // GetAttr still marks the attribute as answered.
    a->value = copy;
    a->owned = copy != nullptr ? 1 : 0;
    a->type = copy != nullptr ? strings : nullptr;
}

}  // namespace

HRESULT COwnCertificate::New(PersonalCertificateInfo* record, COwnCertificate** out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    CComObject<COwnCertificate>* object = nullptr;
    HRESULT hr = CComObject<COwnCertificate>::CreateInstance(&object);
    if (FAILED(hr))
        return hr;
    object->AddRef();
    // The record changes hands only here; on the earlier error returns it still belongs to the
    // caller, which Refresh relies on.
    object->Init(record);
    *out = object;
    return S_OK;
}

HRESULT COwnCertificate::Init(PersonalCertificateInfo* record)
{
    m_record = record;
    return S_OK;
}

int COwnCertificate::SetAttr(const SECAttribute*)
{
    return E_ACCESSDENIED;
}

int COwnCertificate::GetAttr(SECAttribute* attributes)
{
    const PersonalCertificateInfo* record = m_record;
    int result = S_OK;
    for (SECAttribute* a = attributes; a != nullptr; a = a->next) {
        a->answered = 1;
        switch (a->id) {
        case ZELK_ATTR_OWNCERT_TOKEN_URI:
            AnswerText(a, record != nullptr ? record->tokenName : nullptr);
            break;
        case ZELK_ATTR_OWNCERT_KEY_ID:
            AnswerText(a, record != nullptr ? record->keyId : nullptr);
            break;
        case ZELK_ATTR_OWNCERT_LABEL:
            AnswerText(a, record != nullptr ? record->label : nullptr);
            break;
        default:
            // An unknown identifier does not stop the loop: the other attributes are still
            // answered, and the result is S_FALSE for the whole list.
            a->answered = 0;
            result = S_FALSE;
            break;
        }
    }
    return result;
}

bool COwnCertificate::Match(PersonalCertificateInfo* record)
{
    return record != nullptr && record == static_cast<PersonalCertificateInfo*>(m_record);
}

COwnCertificates::COwnCertificates()
{
    Refresh();
}

HRESULT COwnCertificates::New(const GUID& iid, void** out)
{
    {
        // The lock covers both the test and the binding, so two threads cannot bind the table at
        // once.
        std::lock_guard<std::mutex> lock(s_bindPse);
        if (fptr__pse == nullptr) {
            HRESULT hr = ZELK_GetAPI(nullptr, "SEC_PSE_1", &fptr__pse);
            if (FAILED(hr))
                return hr;
        }
    }
    return CSingletonFactoryImpl<COwnCertificates>::New(iid, out);
}

HRESULT COwnCertificates::Refresh()
{
    AuxPtr<SET_OF_PersonalCertificateInfo, SET_OF_PersonalCertificateInfo> list;
    {
        AuxRefPtr<PSE, PSE> pse;
        // Any failure leaves the list empty, and the refresh then empties the container.
        if (SUCCEEDED(ASC_GetPSE(&pse)) && FAILED(pse->getOwnCertificate(nullptr, nullptr, &list)))
            list.Free();
    }

    unsigned long count = 0;
    for (SET_OF_PersonalCertificateInfo* n = list; n != nullptr; n = n->next)
        if (n->element != nullptr)
            ++count;
    COwnCertificate** items = nullptr;
    if (count > 0) {
        items = static_cast<COwnCertificate**>(sec_calloc(count, sizeof(COwnCertificate*)));
        // Nothing has been changed yet, so the container keeps its old items.
        if (items == nullptr)
            return S_OK;
    }

    unsigned long filled = 0;
    for (SET_OF_PersonalCertificateInfo* n = list; n != nullptr; n = n->next) {
        if (n->element == nullptr)
            continue;
        COwnCertificate* item = nullptr;
        for (unsigned long i = 0; i < m_count && item == nullptr; ++i) {
            if (m_items[i] != nullptr && m_items[i]->Match(n->element)) {
                item = m_items[i];
                // The reference moves to the new array; clearing the slot keeps the release loop
                // below from dropping it.
                m_items[i] = nullptr;
            }
        }
        if (item == nullptr && SUCCEEDED(COwnCertificate::New(n->element, &item)))
            n->element = nullptr;
        if (item != nullptr)
            items[filled++] = item;
    }

    for (unsigned long i = 0; i < m_count; ++i)
        if (m_items[i] != nullptr)
            m_items[i]->Release();
    sec_free(m_items);
    m_items = items;
    m_count = filled;
    // The size of the array, which can exceed the number of items: three records with one failed
    // view give a capacity of 3 and a count of 2.
    m_capacity = count;
    return S_OK;
}

}  // namespace kestrin::base
