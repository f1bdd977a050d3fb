// The crypto library's own locks register directly with the process's fork
// handler (see qev_fork.h); apart from the handler's table, so that a program
// that compiles in a source of the library with a lock of its own needs only
// this.
#include "qev_fork.h"

void ZELK_ForkHandled::Join()
{
    ZELK_ForkRegistry::Add(&m_entry);
}

void ZELK_ForkHandled::Leave()
{
    ZELK_ForkRegistry::Remove(&m_entry);
}
