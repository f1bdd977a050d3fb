// The texts of the dialogs' bundle "zelkgui" for the questions the module
// asks: one resource manager for the module, so that a question does not
// read and parse the bundle's file again.
#pragma once

#include "zelk_resloader.h"

namespace ZELK::PSESVC {

// A reference to the module's manager, made on first use and let go at the
// module's stop (a later question makes a new one, for the locale then in
// force). 0x80004005 while the resource loader is unbound, 0x80000003
// without out.
HRESULT DialogTexts(IResourceManager** out);

}  // namespace ZELK::PSESVC
