// "zelk.policy.files": which preference file is there but cannot be read,
// and where it goes wrong, for the program that tells the user.
#include <climits>

#include "plist_roots.h"
#include "policy_values.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_object.h"
#include "zelk_policy.h"
#include "zelk_policy_files.h"

namespace kestrin::policy {
namespace {

// Keeps no state of its own: each call asks the system's or the user's root again, so an answer is
// as current as that root.
class CPolicyFiles : public IPolicyFiles, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(CPolicyFiles)
    ZELK_INTMAP_ENTRY_IID(IID_IPolicyFiles, IPolicyFiles)
    ZELK_END_INTMAP()

    HRESULT GetUnreadable(unsigned long which, char** path, unsigned* fault, unsigned* line, char** why) override
    {
        // The index is unsigned, so one comparison leaves just 0 (system file) and 1 (user file).
        if (path == nullptr || fault == nullptr || line == nullptr || why == nullptr || which > 1)
            return E_INVALIDARG;
        *path = nullptr;
        *why = nullptr;
        *fault = ZELK_POLICY_FILE_SYNTAX;
        *line = 0;
        const std::shared_ptr<PlistRoot> root = which == 0 ? SystemPlistRoot() : UserPlistRoot();
        if (!root)
            return E_OUTOFMEMORY;
        size_t where = 0;
        std::string cause;
        // S_FALSE means there is no fault to report; both strings are already null by then.
        if (!root->Unreadable(fault, &where, &cause))
            return S_FALSE;
        *line = where > UINT_MAX ? 0 : static_cast<unsigned>(where);
        // Without a cause text *why stays null even on S_OK, so callers must test it.
        if (!cause.empty()) {
            const HRESULT hr = NewText(cause, why);
            if (FAILED(hr))
                return hr;
        }
        // The path is made last, and its failure frees the cause again, so a failed call leaves
        // the caller no text to release.
        const HRESULT hr = NewText(root->FilePath(), path);
        if (FAILED(hr)) {
            sec_free(*why);
            *why = nullptr;
        }
        return hr;
    }
};

CZELK_CLASS s_policyFiles(ZELK_POLICY_MODULE, "zelk.policy.files", &CFactoryImpl<CPolicyFiles>::New);

}  // namespace
}  // namespace kestrin::policy
