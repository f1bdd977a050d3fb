// Linked into every test program (not into the benchmarks, which measure the
// service as a user runs it, beside the machine's pcscd). A pcscd the machine
// runs is not a test's: a card in its reader would be read by every service a
// test starts, slowing each start and stop by the card's probe. A test sees
// the pcscd it starts itself (the smart card fixture names its own socket
// over this one) or none, as at this socket, where no pcscd can listen; a
// socket named by whoever runs the program stands. Set before main, so that
// everything the program starts inherits it.
#include <stdlib.h>

namespace {

[[maybe_unused]] const bool s_noMachinePcscd = setenv("PCSCLITE_CSOCK_NAME", "/dev/null/no-pcscd/pcscd.comm", 0) == 0;

}  // namespace
