/*
 * Gives the test program a throwaway home and the helpers through which tests ask the provider for
 * a PSE. Before the first test, the environment object creates the folders, points HOME and the
 * XDG variables at them and only then initializes the library. NamedPSE builds on Attribute and
 * CreatePSE, which looks up the provider's table for each request. At the end the library is
 * finalized before the home is removed.
 */
#include "provider_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

#include "qev_attributes.h"
#include "test_process.h"
#include "zelk_holders.h"
#include "zelk_module.h"

namespace ZELK::ZELKPSE::test {
namespace {

constexpr char kParentHome[] = "ZELKPSE_TEST_HOME";
std::string s_home;

class ProviderEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // A child that a test starts runs this program again and ends
        // without tearing down: its home goes in the home of the process
        // that started it, which removes both.
        const char* parent = std::getenv(kParentHome);
        if (parent != nullptr) {
            // mkdtemp writes the unique name over the X's, so it needs a string of its own to
            // change.
            std::string pattern = std::string(parent) + "/zelkpse-test-XXXXXX";
            ASSERT_NE(nullptr, mkdtemp(pattern.data()));
            s_home = pattern;
        } else {
            s_home = kestrin::testsupport::NewRunFolder("zelkpse-test-");
            ASSERT_FALSE(s_home.empty());
        }
        // Set in both cases, so a child started later finds this process's home and puts its own
        // inside.
        setenv(kParentHome, s_home.c_str(), 1);
        for (const char* sub : {"/run", "/config", "/config/kestrin", "/data", "/state", "/xdg"})
            ASSERT_EQ(0, mkdir((s_home + sub).c_str(), 0700));
        setenv("HOME", s_home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (s_home + "/run").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (s_home + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (s_home + "/xdg").c_str(), 1);
        setenv("XDG_DATA_HOME", (s_home + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (s_home + "/state").c_str(), 1);
        ASSERT_EQ(S_OK, ZELK_Initialize());
    }
    void TearDown() override
    {
        EXPECT_EQ(S_OK, ZELK_Finalize());
        std::string command = "rm -rf '" + s_home + "'";
        EXPECT_EQ(0, system(command.c_str()));
    }
};

// Registered while the program's globals are set up, before the tests run; the test framework owns
// and deletes the object.
[[maybe_unused]] ::testing::Environment* const s_environment =
    ::testing::AddGlobalTestEnvironment(new ProviderEnvironment);

}  // namespace

const std::string& TestHome()
{
    return s_home;
}

HRESULT CreatePSE(PSE** out, SECAttribute* attributes)
{
    API_COMMON* table = nullptr;
    HRESULT hr = ZELK_GetAPI("zelkpse", "SEC_PSE_1", &table);
    if (FAILED(hr))
        return hr;
    hr = ZELK_ApiCast<SEC_PSE_TABLE>(table)->create_PSE(out, nullptr, attributes);
    // The table is given back on success and failure alike; a PSE made through it stays with the
    // caller.
    ZELK_ReleaseAPI(&table);
    return hr;
}

PSE* NamedPSE(const char* name, HRESULT* result)
{
    SECAttribute attribute = Attribute(SEC_ATTR_PSE_NAME, name);
    PSE* pse = nullptr;
    HRESULT hr = CreatePSE(&pse, &attribute);
    if (result != nullptr)
        *result = hr;
    return pse;
}

// Stores the pointers only: the value and the next attribute must outlive the result. The type
// stays null for an id without a value type and for in-process values.
SECAttribute Attribute(uint32_t id, const void* value, SECAttribute* next)
{
    SECAttribute attribute {};
    attribute.id = id;
    attribute.value = const_cast<void*>(value);
    unsigned int type = SEC_AttributeValueType(id);
    if (type != 0 && type != SEC_TYPE_InProcess)
        attribute.type = SEC_TypeTable(fptr__common_types, type);
    attribute.next = next;
    return attribute;
}

}  // namespace ZELK::ZELKPSE::test
