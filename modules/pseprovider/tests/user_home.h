// The home of a user of this run alone, as the tests of the user's service
// set it up before they start anything as that user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ZELK::ZELKPSE::test {

// The words that run a program as the user.
using RunAsUser = std::function<std::vector<std::string>(const std::vector<std::string>& program)>;

// Makes `home` and its `folders` (relative, "" for `home` itself) the user's
// own (0700), writes `files` (relative path, text) and a sectrace.ini that
// puts the trace in "<home>/trace", an EC identity "<home>/ec" with the
// subject `subject`, the password "<home>/password" and "<home>/data.bin",
// hands all of it to the user and imports the identity with
// `kestrinKeystore` run through `as`.
::testing::AssertionResult MakeUserHome(const std::string& home, uid_t uid, const std::vector<std::string>& folders,
                                        const std::map<std::string, std::string>& files, const std::string& subject,
                                        const std::string& kestrinKeystore, const RunAsUser& as);

}  // namespace ZELK::ZELKPSE::test
