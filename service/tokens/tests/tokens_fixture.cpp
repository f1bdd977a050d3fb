/*
 * Gives a test a temporary folder as its home and the means to fill it: a preference file,
 * self-signed certificates, and decoding and listing through the crypto library's type tables.
 * SetUp points the XDG variables into the folder before the base class starts the runtime;
 * TearDown ends the runtime before the folder goes. Certificates and lists from the library belong
 * to the caller, who gives them back with Release or FreeList.
 */
#include "tokens_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "test_process.h"
#include "zelk_alloc.h"
#include "zelk_holders.h"
#include "zelk_module.h"

namespace kestrin::service::test {

// The parentheses make the redirection cover the whole command, not just its last part. The exit
// status is not returned, so callers append "&& echo ok" and look for that word.
std::string Shell(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return "<popen failed>";
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    pclose(pipe);
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

void TokensTest::SetUp()
{
    m_dir = kestrin::testsupport::NewRunFolder("zelktokens-");
    ASSERT_FALSE(m_dir.empty());
    std::filesystem::create_directories(m_dir + "/home/kestrin");
    std::filesystem::create_directories(m_dir + "/etc/kestrin");
    std::filesystem::create_directories(m_dir + "/data");
    setenv("XDG_CONFIG_HOME", (m_dir + "/home").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (m_dir + "/etc").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_dir + "/data").c_str(), 1);
    ServiceTest::SetUp();
}

void TokensTest::TearDown()
{
    ServiceTest::TearDown();
    std::error_code ec;
    // With an error code passed in, a folder that cannot be removed neither throws nor fails the
    // test.
    std::filesystem::remove_all(m_dir, ec);
}

void TokensTest::Plist(const std::string& dict)
{
    std::string file = m_dir + "/home/kestrin/settings.plist";
    // The dictionary stands inside double quotes on the command line, so it must use single quotes
    // itself, as in {'Common': {'TrustDB': 'keychain:'}}.
    ASSERT_EQ(Shell("python3 -c \"import plistlib; plistlib.dump(" + dict + ", open('" + file
                    + "', 'wb'), sort_keys=False)\" && echo ok"),
              "ok");
}

std::vector<uint8_t> TokensTest::MakeCertificate(const std::string& name)
{
    const std::string base = m_dir + "/" + name;
    std::string out = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj '/CN="
                            + name + "' -keyout '" + base + ".key' -out '" + base + ".pem' && openssl x509 -in '" + base
                            + ".pem' -outform DER -out '" + base + ".der' && echo ok");
    // Searches for the word instead of comparing, because openssl's own messages may be in the
    // same output.
    EXPECT_NE(out.find("ok"), std::string::npos) << out;
    std::ifstream in(base + ".der", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

Certificate* TokensTest::Decode(const std::vector<uint8_t>& der)
{
    const SEC_TYPE_TABLE* type = SEC_TypeTable(fptr__common_types, SEC_TYPE_Certificate);
    OctetString bytes {der.size(), const_cast<uint8_t*>(der.data())};
    Certificate* certificate = nullptr;
    if (type == nullptr || FAILED(type->decode(&bytes, reinterpret_cast<void**>(&certificate))))
        return nullptr;
    return certificate;
}

std::vector<std::string> TokensTest::Subjects(const SET_OF_Certificate* list)
{
    std::vector<std::string> names;
    for (; list != nullptr; list = list->next) {
        char* cn = nullptr;
        if (list->element)
            list->element->getSubjectCommonName(&cn);
        // Keeps one entry per node, so positions still match the list when a name is missing.
        names.push_back(cn ? cn : "?");
        sec_free(cn);
    }
    return names;
}

void TokensTest::FreeList(SET_OF_Certificate* list)
{
    const SEC_TYPE_TABLE* type = SEC_TypeTable(fptr__common_types, SEC_TYPE_SET_OF_Certificate);
    if (list && type)
        type->free(list);
}

}  // namespace kestrin::service::test
