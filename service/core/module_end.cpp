// The end of module "zelk". The service finalises it before it unloads, but a
// client process that makes it its PSE provider leaves that to the crypto
// library, which only unloads it: the module's threads (the key store's
// folder watcher of the trust store among them) must stop before its code
// goes, so the module finalises itself then.
#include "zelk_module.h"

namespace ZELK::PSESVC {
namespace {

struct ModuleEnd {
    ModuleEnd() = default;
    ModuleEnd(const ModuleEnd&) = delete;
    ModuleEnd& operator=(const ModuleEnd&) = delete;
    ~ModuleEnd() { ZELK_FinalizeAtUnload(); }
};

ModuleEnd s_end;

}  // namespace
}  // namespace ZELK::PSESVC
