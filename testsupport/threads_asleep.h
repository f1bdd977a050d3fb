// Waiting for a test program's own threads to park before a test forks.
#pragma once

#include <chrono>

namespace kestrin::testsupport {

// Waits until every thread of this process but the caller sleeps (seen so
// twice in a row); false when one still runs after `within`. A test
// environment whose set-up starts threads calls it before the tests fork
// without an exec: the sanitizer's runtime takes no lock of its allocator at
// a fork, so a thread still starting (its first allocations made under the
// allocator's lock) could leave that lock held in the child for good.
bool OtherThreadsAsleep(std::chrono::milliseconds within);

}  // namespace kestrin::testsupport
