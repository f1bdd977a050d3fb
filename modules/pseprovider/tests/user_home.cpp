/*
 * Prepares a home folder that a test can use as another user. The steps build on each other:
 * folders first, then the files in them, then the identity, then the change of owner, and last the
 * import, which runs as that user. The first step found to fail ends the set-up with a message
 * that names it.
 */
#include "user_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "test_process.h"

namespace ZELK::ZELKPSE::test {

::testing::AssertionResult MakeUserHome(const std::string& home, uid_t uid, const std::vector<std::string>& folders,
                                        const std::map<std::string, std::string>& files, const std::string& subject,
                                        const std::string& kestrinKeystore, const RunAsUser& as)
{
    using kestrin::testsupport::RunProgram;
    // Each entry is appended as it stands, so "/config" gives "<home>/config". One level is made
    // at a time: parents must come before children, and a folder that already exists is a failure.
    for (const std::string& sub : folders) {
        const std::string path = home + sub;
        if (mkdir(path.c_str(), 0700) != 0 || chown(path.c_str(), uid, uid) != 0)
            return ::testing::AssertionFailure() << "could not make the user's folder " << path;
    }
    for (const auto& [name, text] : files)
        std::ofstream(home + "/" + name) << text;
    // Needs "/config/kestrin" among the folders made above.
    std::ofstream(home + "/config/kestrin/sectrace.ini") << "[trace]\nDirectory = " << home << "/trace\n";
    const std::string b = home + "/ec";
    if (!kestrin::testsupport::MakeTestIdentity(b, "ec -pkeyopt ec_paramgen_curve:P-256", subject, ""))
        return ::testing::AssertionFailure() << "could not make the identity " << subject;
    const std::string id = std::to_string(uid);
    // Files written so far belong to the account running the test; the recursive chown must come
    // after the last of them and before the import, which reads the .p12 and the password as the
    // user.
    if (RunProgram({"sh", "-c",
                    "echo secret > '" + home + "/password' && echo data > '" + home + "/data.bin' && chown -R " + id
                        + ":" + id + " '" + home + "'"},
                   {})
        != 0)
        return ::testing::AssertionFailure() << "could not hand the home to the user";
    std::string out;
    if (RunProgram(as({kestrinKeystore, "import", b + ".p12", "--password-file", home + "/password"}), {}, &out) != 0)
        return ::testing::AssertionFailure() << "the import failed: " << out;
    return ::testing::AssertionSuccess();
}

}  // namespace ZELK::ZELKPSE::test
