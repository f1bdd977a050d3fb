// Resource managers: locale, configured and default folders, retries, the
// texts handed out, and the bundles the system ships.
#include <atomic>
#include <thread>
#include <vector>

#include "res_fixture.h"

namespace kestrin::resloader::test {
namespace {

// The German bundle lacks the key W on purpose, so tests can tell a missing key from a missing
// bundle.
class ResourceManager : public ResLoader {
protected:
    void SetUp() override
    {
        ResLoader::SetUp();
        // The bytes are UTF-8 for two non-ASCII letters. The final "e" stands in a literal of its
        // own, or the hex escape before it would take it in.
        Resource("en_US", "test",
                 "<id name=\"A\">english A</id><id name=\"W\">gr\xC3\xBC\xC3\x9F"
                 "e</id>");
        Resource("de_DE", "test", "<id name=\"A\">deutsch A</id>");
    }
};

TEST_F(ResourceManager, AnswersTheTextsOfItsLocale)
{
    Manager german;
    ASSERT_EQ(S_OK, api->GetResourceManagerEx2("de_DE.UTF-8", L"test", WDir().c_str(), &german));
    EXPECT_EQ("deutsch A", Text(german->Get("A")));
    // W exists in the English bundle, yet the answer is null: English stands in for a whole
    // missing bundle, not for single keys.
    EXPECT_EQ("<null>", Text(german->Get("W")));
    EXPECT_EQ("<null>", Text(german->Get("missing")));
    EXPECT_EQ(nullptr, german->GetW("missing"));

    Manager other;
    // There is no pt_BR folder in the tree, so this manager serves the English texts.
    ASSERT_EQ(S_OK, api->GetResourceManagerEx2("pt_BR", L"test", WDir().c_str(), &other));
    EXPECT_EQ("english A", Text(other->Get("A")));
    const wchar_t* wide = other->GetW("W");
    EXPECT_EQ(std::wstring(L"gr\u00FC\u00DFe"), std::wstring(wide ? wide : L"<null>"));
    // Compares pointers, not texts: asking again must give the same wide text, which the caller
    // therefore must not free.
    EXPECT_EQ(wide, other->GetW("W"));

    void* self = nullptr;
    ASSERT_EQ(S_OK, other->QueryInterface(IID_CResourceManager, &self));
    // QueryInterface added a reference of its own, so it is given back here; the Manager object
    // still holds the first one.
    static_cast<IUnknown*>(self)->Release();
    EXPECT_EQ(E_INVALIDARG, api->GetResourceManagerEx2("de_DE", nullptr, WDir().c_str(), &other));
    EXPECT_EQ(E_INVALIDARG, api->GetResourceManager(L"test", nullptr));
}

TEST_F(ResourceManager, ALocaleThatCannotBeFoundFallsBackToEnglish)
{
    setenv("LANG", "C", 1);
    Manager manager;
    ASSERT_EQ(S_OK, api->GetResourceManager2(L"test", WDir().c_str(), &manager));
    EXPECT_EQ("english A", Text(manager->Get("A")));

    // "german" has no underscore to part language from country. No folder is passed either, so the
    // test asks for a manager and leaves its texts unchecked.
    Manager unsplit;
    ASSERT_EQ(S_OK, api->GetResourceManagerEx("german", L"test", &unsplit));
    ASSERT_NE(unsplit.get(), nullptr);
}

TEST_F(ResourceManager, TheCurrentLocaleComesFromThePolicyOrTheEnvironment)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    Manager fromEnvironment;
    ASSERT_EQ(S_OK, api->GetResourceManager2(L"test", WDir().c_str(), &fromEnvironment));
    EXPECT_EQ("deutsch A", Text(fromEnvironment->Get("A")));

    // LANG still says German, so an English answer proves that the policy value goes first. The
    // tree has no en_GB folder; en_US provides the text.
    SetCommon("Locale", "en_GB");
    Manager fromPolicy;
    ASSERT_EQ(S_OK, api->GetResourceManagerEx2(nullptr, L"test", WDir().c_str(), &fromPolicy));
    EXPECT_EQ("english A", Text(fromPolicy->Get("A")));
}

TEST_F(ResourceManager, ConfiguredFolderFirstThenTheDefaultFolder)
{
    setenv("LANG", "de_DE.UTF-8", 1);
    // The policy value takes the place of a folder argument, which GetResourceManager does not
    // have.
    SetCommon("ResourcePath", Dir());
    Manager configured;
    ASSERT_EQ(S_OK, api->GetResourceManager(L"test", &configured));
    EXPECT_EQ("deutsch A", Text(configured->Get("A")));

    // The configured folder lacks the bundle: the shipped texts answer.
    Manager shipped;
    // The temporary tree has no zelkgui bundle, so this text can only come from the default
    // folder.
    ASSERT_EQ(S_OK, api->GetResourceManager(L"zelkgui", &shipped));
    EXPECT_EQ("Sign", Text(shipped->Get("DLG_CRED_SIGN")));
}

// Creating a manager succeeds even when no bundle is found. Until one loads, each key answers a
// fixed notice, and the same manager picks up a file that appears later.
TEST_F(ResourceManager, WithoutTextsEveryCallTriesTheConfiguredFolderAgain)
{
    TempDir later;
    SetCommon("ResourcePath", later.Path());
    Manager manager;
    ASSERT_EQ(S_OK, api->GetResourceManager(L"late", &manager));
    EXPECT_EQ("no resources available", Text(manager->Get("A")));
    // The wide notice is asked for the same key that is read again below, so a manager that
    // remembered it as the wide form of A would fail the last check.
    EXPECT_EQ(std::wstring(L"no resources available"), manager->GetW("A"));

    WriteFile(later.Path() + "/en_US/late.res", ResourceXml("<id name=\"A\">arrived</id>"));
    EXPECT_EQ("arrived", Text(manager->Get("A")));
    EXPECT_EQ(std::wstring(L"arrived"), manager->GetW("A"));
}

TEST_F(ResourceManager, AGivenFolderIsRetriedToo)
{
    TempDir given;
    Manager manager;
    // The wide path is a temporary that is gone after this statement, so the later retry depends
    // on the manager keeping its own copy.
    ASSERT_EQ(S_OK, api->GetResourceManagerEx2("de_DE", L"test", Wide(given.Path()).c_str(), &manager));
    EXPECT_EQ("no resources available", Text(manager->Get("A")));
    WriteFile(given.Path() + "/de_DE/test.res", ResourceXml("<id name=\"A\">jetzt</id>"));
    EXPECT_EQ("jetzt", Text(manager->Get("A")));
}

TEST_F(ResourceManager, ThreadsShareOneLoadAndOneWideFormPerText)
{
    TempDir slow;
    std::string ids;
    for (int i = 0; i < 200; ++i)
        ids += "<id name=\"K" + std::to_string(i) + "\">text " + std::to_string(i) + "</id>";
    WriteFile(slow.Path() + "/en_US/many.res", ResourceXml(ids));

    // Each round makes a new manager, so the first load and the first wide conversions are raced
    // again.
    for (int round = 0; round < 5; ++round) {
        Manager manager;
        ASSERT_EQ(S_OK, api->GetResourceManagerEx2("en_US", L"many", Wide(slow.Path()).c_str(), &manager));
        constexpr int kThreads = 8;
        // Sized before the threads start: each thread writes its own row, so no lock is needed.
        std::vector<std::vector<const wchar_t*>> seen(kThreads, std::vector<const wchar_t*>(200));
        std::atomic<int> ready {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The thread number is captured by value because the loop goes on changing t; the rest
            // is by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                ++ready;
                // Holds the threads back until all eight are running, so that their first GetW
                // calls overlap.
                while (ready < kThreads) {
                }
                for (int i = 0; i < 200; ++i)
                    seen[t][i] = manager->GetW(("K" + std::to_string(i)).c_str());
            });
        }
        // The rows may be read only after the joins.
        for (std::thread& thread : threads)
            thread.join();
        for (int i = 0; i < 200; ++i) {
            ASSERT_NE(seen[0][i], nullptr);
            EXPECT_EQ(Wide("text " + std::to_string(i)), seen[0][i]);
            // Equal pointers, not just equal texts, show that the threads share one wide form per
            // key.
            for (int t = 1; t < kThreads; ++t)
                EXPECT_EQ(seen[0][i], seen[t][i]);
        }
    }
}

TEST_F(ResourceManager, TheShippedBundlesAnswerInEnglish)
{
    // A German locale is set, yet the checks at the end expect English texts from the shipped
    // zelkgui bundle.
    setenv("LANG", "de_DE.UTF-8", 1);
    struct Bundle {
        const wchar_t* name;
        std::vector<const char*> keys;
    } bundles[] = {
        {L"zelkgui",
         {"DLG_CRED_PERFORM_SIGNATURE",
          "DLG_CRED_PERFORM_SIGNATURE_PROGRAM",
          "DLG_CRED_DIGITAL_SIGNATURE",
          "DLG_CRED_SIGN",
          "DLG_CRED_PSE_PASSWORD",
          "DLG_CRED_PSE_INIT_PASSWORD",
          "ERR_PSE_CORRUPT",
          "CAP_SELECT_AUTH_CERT",
          "SELECT_AUTH_CERT_DONT_STORE",
          "SELECT_AUTH_CERT_NOT_AVAILABLE",
          "QM_E_ACCESSDENIED",
          "QM_E_URL_ERROR",
          "QM_E_URL_ERROR_SSL",
          "QM_E_URL_ERROR_SSL_NAME",
          "QM_E_URL_ERROR_SSL_EXT",
          "QM_E_SERVER_ERROR",
          "QM_E_INVALID_MESSAGE",
          "QM_E_UNDEFINED_USERNAME",
          "QM_E_SERVER_ERROR_NOHOST",
          "PR_E_SERVER_CONNECT_TIMEOUT",
          "QM_E_PIN_LENGTH",
          "QM_E_INTERNAL_SERVER_ERROR",
          "QM_E_PARSER_ERROR",
          "QM_E_NEW_PIN_REJECTED",
          "QM_E_CERTIFICATE_BAD",
          "QM_E_COMPOSEXML",
          "QM_CERT_INVALID"}},
        {L"kvlogsvc",
         {"ERR_POLICY_DOWNLOAD", "ERR_SSL_ROOT_CERT", "ERR_CONNECTION_TIMEOUT", "ERR_SERVER_ERR", "ERR_SSL_CERT_NAME",
          "ERR_SSL_CERT_EXT", "ERR_UNKNOWN_HOST", "ERR_UNKNOWN_CONNECTION_ERR", "ERR_XML_MALFORMED", "ERR_PARSE_XML",
          "ERR_REGISTRY_WRITE", "INFO_SUBKEY_DELETED"}},
    };
    for (const Bundle& bundle : bundles) {
        Manager manager;
        ASSERT_EQ(S_OK, GetResourceManager(bundle.name, &manager));
        for (const char* key : bundle.keys) {
            std::string text = Text(manager->Get(key));
            // Null would mean that the key is missing from the bundle, the notice in the next
            // check that no bundle was loaded.
            EXPECT_NE("<null>", text) << key;
            EXPECT_NE("no resources available", text) << key;
            EXPECT_NE(nullptr, manager->GetW(key)) << key;
        }
    }
    Manager gui;
    ASSERT_EQ(S_OK, GetResourceManager(L"zelkgui", &gui));
    EXPECT_EQ("The following website wants to perform a digital signature:",
              Text(gui->Get("DLG_CRED_PERFORM_SIGNATURE")));
    // This text must contain a real line feed, so the escape in the file has to be converted.
    EXPECT_NE(std::string::npos, Text(gui->Get("ERR_PSE_CORRUPT")).find('\n'));
}

}  // namespace
}  // namespace kestrin::resloader::test
