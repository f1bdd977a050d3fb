// The PSE folder: the user data folder "$XDG_DATA_HOME/kestrin" (default
// "~/.local/share/kestrin"), where the library keeps "pse.zip".
#pragma once

#include <string>

#include "zelk_result.h"

namespace kestrin::qevcrypto {

// The folder, created 0700 (with its missing parents) when it does not
// exist, and checked as the key store checks its own: E_ACCESSDENIED for one
// the store refuses.
HRESULT PseDir(std::string* out);
// The folder's path with nothing made, for the PSE file, which opens the
// folder checked as the key store checks its own and makes it only to write
// (a reader may look often, at every opening of the PSE while there is no
// file).
HRESULT PseDirPath(std::string* out);

}  // namespace kestrin::qevcrypto
