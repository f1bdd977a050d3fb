// The client-policy downloader "zelk.kvlogin.policy": documents pushed into
// the user's plist store (read back by Python's plistlib), the document
// checks, and downloads from the test enrolment server with their failures
// reported through a recording notification call-back.
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "enrol_fixture.h"
#include "enrol_server.h"
#include "keystore.h"
#include "test_process.h"
#include "zelk_alloc.h"
#include "zelk_class.h"
#include "zelk_kestrin.h"
#include "zelk_kestrin_policy.h"
#include "zelk_object.h"
#include "zelk_policy_client.h"
#include "zelk_resloader.h"

namespace kestrin::enrol::test {
namespace {

using kestrin::testsupport::EnrolServer;
using kestrin::testsupport::QueuedReply;
using kestrin::testsupport::RunProgram;
using nlohmann::json;

// The code for a document that is refused or a reply with a bad status. Transport failures must
// come back negative but different from it, which TransportFailuresNameTheirTexts checks.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);

// Shared by the whole suite: SetUpTestSuite creates and starts it, TearDownTestSuite deletes it,
// and SetUp resets it so that one test's replies do not reach the next.
EnrolServer* s_server = nullptr;

// Keeps the downloader's notifications for the tests to read. It takes no lock and the tests do
// not wait for it, so it counts on Notify having run by the time an import or download returns.
class Recorder : public IKestrinServiceNotification, public CComObjectRoot {
public:
    ZELK_BEGIN_INTMAP(Recorder)
    ZELK_INTMAP_ENTRY(IKestrinServiceNotification)
    ZELK_END_INTMAP()

    HRESULT Notify(unsigned kind, const wchar_t* text) override
    {
        // Narrowed here because Text() narrows the expected resource strings too, so both sides
        // compare as the same kind of string.
        messages.push_back({kind, Narrow(text)});
        return S_OK;
    }
    // Kind and text in order of arrival. Import and Download do not clear it, so a loop that
    // counts the messages of one case must clear it first.
    std::vector<std::pair<unsigned, std::string>> messages;
};

// Gives each test its own downloader and recorder beside the shared server. Import and Download
// push into the store and drop the cached copy of it, and At reads it again at the next look-up.
class Policy : public EnrolRuntime {
protected:
    static void SetUpTestSuite()
    {
        s_server = new EnrolServer();
        std::string error;
        if (!s_server->Start(error))
            GTEST_FAIL() << error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }

    // The base class is set up first and torn down last, so the downloader and the recorder live
    // within the runtime it prepares.
    void SetUp() override
    {
        EnrolRuntime::SetUp();
        ASSERT_EQ(ZELK_CreateObject(ZELK_KESTRIN_MODULE, ZELK_KESTRIN_POLICY_CLASS, IID_IKestrinPolicy,
                                    reinterpret_cast<void**>(&downloader)),
                  S_OK);
        recorder = new CComObject<Recorder>();
        // The fixture's own reference, given back in TearDown. It keeps the recorder readable
        // whatever the downloader does with its callback.
        recorder->AddRef();
        ASSERT_EQ(downloader->SetNotificationCallback(recorder), S_OK);
        if (s_server != nullptr)
            s_server->Reset();
    }

    // Runs even when an assertion in SetUp stopped half-way, hence the null checks. The downloader
    // goes before the recorder it reports to.
    void TearDown() override
    {
        if (downloader != nullptr)
            downloader->Release();
        if (recorder != nullptr)
            recorder->Release();
        EnrolRuntime::TearDown();
    }

    // Pushes a document straight from memory. A null group writes at the top of the store instead
    // of below "groups/".
    HRESULT Import(const std::string& document, const char* group = "user")
    {
        // A null m_store means "not read yet", so the next At sees what this import wrote and not
        // the state before it.
        m_store = json();
        // Points into the caller's string without a copy, which holds because the string outlives
        // the call. The length is passed along, so a document with a NUL inside arrives whole.
        OctetString bytes {document.size(), reinterpret_cast<unsigned char*>(const_cast<char*>(document.data()))};
        return downloader->ImportPolicy(&bytes, 2, group);
    }

    // The user's plist store as JSON, read by plistlib.
    json Store()
    {
        const std::string file = m_home.path() + "/config/kestrin/settings.plist";
        std::string out;
        // A store that was never written reads as an empty object, while a failed run of the
        // script gives null below. Values that JSON cannot hold are turned into text by
        // default=str.
        const std::string script = "import json, plistlib, sys\n"
                                   "try:\n"
                                   "    data = plistlib.load(open(sys.argv[1], 'rb'))\n"
                                   "except FileNotFoundError:\n"
                                   "    data = {}\n"
                                   "print(json.dumps(data, default=str))\n";
        if (RunProgram({"python3", "-c", script, file}, {}, &out) != 0)
            return json();
        // With exceptions off, unreadable output becomes a discarded value instead of a throw. At
        // finds no object in it and answers null.
        return json::parse(out, nullptr, false);
    }

    // The value at a slash path of the store (read once per change), or null.
    json At(const std::string& path)
    {
        // Reads the file once and then works from the cache. A test that changes the store by
        // another way than Import or Download must set m_store to null itself.
        if (m_store.is_null())
            m_store = Store();
        // Walks down a copy, leaving the cache whole. For "groups/user/k" the parts are "groups",
        // "user" and "k"; the first one that is missing, or whose parent is no object, ends the
        // walk with null.
        json node = m_store;
        size_t start = 0;
        while (start <= path.size()) {
            const size_t end = path.find('/', start);
            const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!node.is_object() || !node.contains(part))
                return json();
            node = node[part];
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        return node;
    }

    // The test CA's root is trusted in the user's key store.
    void TrustTestRoot()
    {
        std::unique_ptr<kestrin::keystore::KeyStore> store;
        ASSERT_EQ(kestrin::keystore::KeyStore::Open({}, &store), S_OK);
        std::string body;
        std::istringstream in(s_server->ReadFile("root"));
        // Drops the PEM header and footer, which start with five dashes, and joins the lines
        // between into one Base64 text. This expects a single certificate in the file.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("-----", 0) != 0)
                body += line;
        const std::string root = kestrin::testsupport::Base64Decode(body);
        ASSERT_EQ(
            store->SetTrustSetting(kestrin::keystore::TrustDomain::User,
                                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(root.data()), root.size()),
                                   kestrin::keystore::TrustSetting::Trusted),
            S_OK);
    }

    // Fetches the expected message from the "kvlogsvc" resources, so the tests name keys and do
    // not depend on wording or language. The text is copied into a string before the manager is
    // released. Without a manager the result is empty.
    std::string Text(const char* key)
    {
        IResourceManager* resources = nullptr;
        std::string text;
        if (GetResourceManager(L"kvlogsvc", &resources) == S_OK && resources != nullptr) {
            text = Narrow(resources->GetW(key));
            resources->Release();
        }
        return text;
    }

    // The result is S_OK when a document was pushed, 1 when there was nothing to push, and
    // negative on failure.
    HRESULT Download(const std::string& url)
    {
        m_store = json();
        return downloader->DownloadPolicy(url.c_str(), 2, "user");
    }

    IKestrinPolicy* downloader = nullptr;
    CComObject<Recorder>* recorder = nullptr;
    // Cache of Store() for At; null until it is read.
    json m_store;
};

// The name goes in unescaped, which lets tests pass an empty one or one with slashes.
std::string Entry(const std::string& name, const std::string& values)
{
    return "<entry name=\"" + name + "\"><attributes>" + values + "</attributes></entry>";
}

// Nothing is escaped here either: the arguments must already be fit for an XML attribute.
std::string Value(const std::string& name, const std::string& type, const std::string& value)
{
    return "<attribute name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
}

// The group here is the document's own name, which ends up as "UserProfileGroup" in each entry. It
// is not the store group that Import takes.
std::string Document(const std::string& products, const std::string& group = "Sales")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kestrin.client.policy name=\"" + group + "\">" + products
           + "</kestrin.client.policy>";
}

// The keys must sit inside "machine"; a product without it is a failure, as the "bad" product
// further down shows.
std::string Product(const std::string& name, const std::string& keys)
{
    return "<" + name + "><machine>" + keys + "</machine></" + name + ">";
}

TEST_F(Policy, CompactAndPrettyDocumentsPushEveryEntryWithItsTypes)
{
    // One value for each conversion rule. Type names match in any case, an integer takes its
    // leading digits ("12abc" gives 12), a boolean is stored as the number 1 or 0 with "yes"
    // counting as 0, and the unknown type "float" gives 0, not 1.
    const std::string values =
        Value("url", "string", "https://enrol.example/kestrin/") + Value("keySize", "INTEGER", "2048")
        + Value("negative", "integer", "-5") + Value("prefix", "integer", "12abc") + Value("yes", "Boolean", "TRUE")
        + Value("no", "boolean", "yes") + Value("other", "float", "1.5") + Value("text", "string", "Grüße");
    const std::string compact =
        Document(Product("kestrin", "<profiles>" + Entry("first", values) + Entry("second", values) + "</profiles>"));
    ASSERT_EQ(Import(compact), S_OK);
    for (const char* entry : {"first", "second"}) {
        const std::string at = std::string("groups/user/profiles/") + entry + "/";
        EXPECT_EQ(At(at + "url"), "https://enrol.example/kestrin/") << entry;
        EXPECT_EQ(At(at + "keySize"), 2048) << entry;
        // The plist integer holds the number's 32 bits as signed.
        EXPECT_EQ(At(at + "negative"), -5) << entry;
        EXPECT_EQ(At(at + "prefix"), 12) << entry;
        EXPECT_EQ(At(at + "yes"), 1) << entry;
        EXPECT_EQ(At(at + "no"), 0) << entry;
        EXPECT_EQ(At(at + "other"), 0) << entry;
        EXPECT_EQ(At(at + "text"), "Grüße") << entry;
        EXPECT_EQ(At(at + "UserProfileGroup"), "Sales") << entry;
    }

    // Pretty-printed, with text nodes between every element, a description at
    // the root level and a product of its own name.
    const std::string pretty = "<?xml version=\"1.0\"?>\n<kestrin.client.policy>\n"
                               "  <attribute name=\"Description\" value=\"test\"/>\n"
                               "  <Apps>\n    <machine>\n      <list>\n        "
                               + Entry("one", Value("a", "string", "1")) + "\n        "
                               + Entry("two", Value("b", "string", "2"))
                               + "\n      </list>\n    </machine>\n  </Apps>\n</kestrin.client.policy>\n";
    ASSERT_EQ(Import(pretty), S_OK);
    EXPECT_EQ(At("groups/user/Apps/list/one/a"), "1");
    EXPECT_EQ(At("groups/user/Apps/list/two/b"), "2");
    // A document without a group name writes none.
    EXPECT_TRUE(At("groups/user/Apps/list/one/UserProfileGroup").is_null());
    // The root-level description in the pretty document was accepted without a notification.
    EXPECT_TRUE(recorder->messages.empty());
    ZELK_IPolicy* entry = nullptr;
    ASSERT_EQ(ZELK_PolOpen("groups/user/profiles/first", &entry), S_OK);
    // The same 32 bits read as unsigned: 4294967296 - 5 = 0xFFFFFFFB.
    EXPECT_EQ(entry->GetDWORD("negative"), 0xFFFFFFFBu);
    ZELK_PolClose(&entry);
}

TEST_F(Policy, ProductPathsWithAndWithoutGroup)
{
    const std::string keys = "<k>" + Entry("e", Value("v", "string", "x")) + "</k>";
    // The product "kestrin", in any case, adds no path part of its own, so its keys lie directly
    // below the group. Another product puts its name in between.
    ASSERT_EQ(Import(Document(Product("KESTRIN", keys) + Product("other", keys)), "user"), S_OK);
    EXPECT_EQ(At("groups/user/k/e/v"), "x");
    EXPECT_EQ(At("groups/user/other/k/e/v"), "x");
    // With no group the same two rules apply from the top of the store.
    ASSERT_EQ(Import(Document(Product("kestrin", keys) + Product("other", keys)), nullptr), S_OK);
    EXPECT_EQ(At("k/e/v"), "x");
    EXPECT_EQ(At("other/k/e/v"), "x");
}

TEST_F(Policy, ActionsCleanReplaceAndNone)
{
    // The action is spliced into the opening tag, so it must begin with a blank: "
    // action=\"clean\"" makes <k action="clean">.
    auto keys = [](const std::string& action, const std::string& values) {
        return "<k" + action + ">" + Entry("e", values) + "</k>";
    };
    const std::string both = Value("a", "string", "1") + Value("b", "string", "2");
    const std::string onlyA = Value("a", "string", "3");
    for (const char* action : {"", " action=\"REPLACE\"", " action=\"clean\""}) {
        // Each round first puts both values back, since the round before may have dropped "b".
        ASSERT_EQ(Import(Document(Product("kestrin", keys("", both) + "<gone>" + Entry("x", both) + "</gone>"))), S_OK);
        ASSERT_EQ(At("groups/user/k/e/b"), "2");
        ASSERT_EQ(Import(Document(Product("kestrin", keys(action, onlyA)))), S_OK);
        EXPECT_EQ(At("groups/user/k/e/a"), "3") << action;
        // Replace and clean drop the value the new document lacks; without an
        // action the old value stays.
        EXPECT_EQ(At("groups/user/k/e/b").is_null(), *action != '\0') << action;
        // "gone" is absent from the second document and still stays: an action reaches its own key
        // and not the neighbours.
        EXPECT_EQ(At("groups/user/gone/x/a"), "1") << action;
    }
    // Cleaning a key without entries removes it and says so.
    ASSERT_EQ(Import(Document(Product("kestrin", "<gone action=\"clean\"> </gone>"))), S_OK);
    EXPECT_TRUE(At("groups/user/gone").is_null());
    ASSERT_EQ(recorder->messages.size(), 1u);
    // The removal is reported with kind 3, where failures come with kind 1.
    EXPECT_EQ(recorder->messages[0].first, 3u);
    EXPECT_NE(recorder->messages[0].second.find("gone"), std::string::npos);
}

TEST_F(Policy, BadEntriesAndProductsFailAloneAndNothingLeavesTheGroup)
{
    // Placed after the bad entry in every case, so finding it in the store proves that the import
    // went on past the failure.
    const std::string good = Entry("ok", Value("v", "string", "x"));
    struct Case {
        const char* what;
        std::string keys;
    } cases[] = {
        {"empty name", "<k>" + Entry("", Value("v", "string", "x")) + good + "</k>"},
        {"slash", "<k>" + Entry("../../escape", Value("v", "string", "x")) + good + "</k>"},
        {"backslash", "<k>" + Entry("a\\b", Value("v", "string", "x")) + good + "</k>"},
        {"dot dot", "<k>" + Entry("..", Value("v", "string", "x")) + good + "</k>"},
        {"no name", "<k><entry><attributes>" + Value("v", "string", "x") + "</attributes></entry>" + good + "</k>"},
        {"missing value",
         "<k>" + Entry("half", "<attribute name=\"n\" type=\"string\"/>" + Value("m", "string", "y")) + good + "</k>"},
    };
    for (const Case& c : cases) {
        recorder->messages.clear();
        // One bad entry makes the whole import return failure although the good one was written.
        EXPECT_EQ(Import(Document(Product("kestrin", c.keys))), kFail) << c.what;
        EXPECT_EQ(At("groups/user/k/ok/v"), "x") << c.what;
        ASSERT_FALSE(recorder->messages.empty()) << c.what;
        EXPECT_EQ(recorder->messages[0], (std::pair<unsigned, std::string>(1, Text("ERR_PARSE_XML")))) << c.what;
    }
    // Nothing below the group but the keys named, and the missing value's
    // later attributes were not written.
    json store = Store();
    // Only "groups" at the top and only "user" below it: an entry name such as "../../escape" that
    // was followed as a path would show up as an extra key here.
    EXPECT_EQ(store.size(), 1u) << store.dump();
    EXPECT_EQ(store["groups"].size(), 1u) << store.dump();
    EXPECT_TRUE(At("groups/user/k/half/m").is_null());

    // A product without "machine", and a root-level attribute that is no
    // description, fail beside a product that succeeds.
    ASSERT_EQ(
        Import(Document(Product("good", "<k>" + good + "</k>") + "<bad><k/></bad>" + "<attribute name=\"other\"/>")),
        kFail);
    EXPECT_EQ(At("groups/user/good/k/ok/v"), "x");
}

TEST_F(Policy, DocumentChecks)
{
    const std::string valid = Document(Product("kestrin", "<k>" + Entry("e", Value("v", "string", "x")) + "</k>"));
    std::string exact = valid;
    // The blanks go between the XML declaration and the root element, where they are allowed, so
    // the document stays well-formed. Padding by 0x100000 less the present size gives exactly
    // 1048576 bytes.
    exact.insert(exact.find("<kestrin.client.policy"), 0x100000 - valid.size(), ' ');
    ASSERT_EQ(exact.size(), 0x100000u);
    struct Case {
        const char* what;
        std::string document;
        HRESULT expected;
    } cases[] = {
        {"exactly 1 MiB", exact, S_OK},
        {"1 MiB and one byte", exact + " ", kFail},
        {"a comment", valid + "<!-- c -->", kFail},
        {"a document type", "<!DOCTYPE x>" + valid, kFail},
        {"not well-formed", valid.substr(0, valid.size() - 3), kFail},
        {"a NUL inside", valid.substr(0, 10) + std::string(1, '\0') + valid.substr(10), kFail},
        {"another root", "<other>" + Product("kestrin", "<k/>") + "</other>", kFail},
        {"an empty root", "<kestrin.client.policy/>", kFail},
        {"empty", "", kFail},
    };
    for (const Case& c : cases) {
        recorder->messages.clear();
        EXPECT_EQ(Import(c.document), c.expected) << c.what;
        if (c.expected == kFail) {
            ASSERT_EQ(recorder->messages.size(), 1u) << c.what;
            // The expected text depends on the label: a case with "root" in its name is
            // well-formed with unusable content, the others fail before that. Mind this word when
            // naming a new case.
            const bool parsed = std::string(c.what).find("root") != std::string::npos;
            EXPECT_EQ(recorder->messages[0].second, Text(parsed ? "ERR_PARSE_XML" : "ERR_XML_MALFORMED")) << c.what;
        }
    }
}

TEST_F(Policy, DownloadsPushOnceUntilForgotten)
{
    const std::string path = "/policy/user.xml";
    const std::string url = s_server->Url("good", path);
    // Queues one reply for the path; each download that should reach the server is preceded by
    // one.
    auto serve = [&](const std::string& value) {
        QueuedReply reply;
        reply.headers = {{"Content-Type", "text/xml"}};
        reply.body = Document(Product("kestrin", "<k>" + Entry("e", Value("v", "string", value)) + "</k>"));
        ASSERT_TRUE(s_server->Queue(path, reply));
    };
    // Must come before the first download, as the server's certificate leads up to this root.
    TrustTestRoot();
    serve("first");
    ASSERT_EQ(Download(url), S_OK);
    EXPECT_EQ(At("groups/user/k/e/v"), "first");
    // The same document again writes nothing: a value changed in between stays.
    ZELK_IPolicy* entry = nullptr;
    // Changes the value behind the downloader's back, so that a second push of "first" would be
    // noticed.
    ASSERT_EQ(ZELK_PolOpenType("groups/user/k/e", "zelk.policy.plist", &entry), S_OK);
    ASSERT_EQ(entry->SetString("v", "changed"), S_OK);
    // This change went through neither Import nor Download, so the cache is dropped by hand.
    m_store = json();
    serve("first");
    // 1 is a success code other than S_OK: the document was fetched but equals the last one
    // pushed.
    EXPECT_EQ(Download(url), 1);
    EXPECT_EQ(At("groups/user/k/e/v"), "changed");
    // No URL forgets the document: the next download pushes it again.
    EXPECT_EQ(downloader->DownloadPolicy(nullptr, 2, "user"), 1);
    EXPECT_EQ(downloader->DownloadPolicy("", 2, "user"), 1);
    EXPECT_EQ(At("groups/user/k/e/v"), "changed");
    serve("first");
    // The same text as before now overwrites "changed", which shows that the call without a URL
    // made the downloader forget.
    ASSERT_EQ(Download(url), S_OK);
    EXPECT_EQ(At("groups/user/k/e/v"), "first");
    // Different content is pushed without forgetting first.
    serve("second");
    ASSERT_EQ(Download(url), S_OK);
    EXPECT_EQ(At("groups/user/k/e/v"), "second");
    ZELK_PolClose(&entry);
    EXPECT_TRUE(recorder->messages.empty());

    // A status other than 200 fails and names the URL, without a transport text.
    QueuedReply refused;
    // The body is a policy document, yet the text expected is that of the download and not of the
    // parser: the status decides.
    refused.status = 404;
    refused.reason = "Not Found";
    refused.body = Document("");
    ASSERT_TRUE(s_server->Queue(path, refused));
    EXPECT_EQ(Download(url), kFail);
    ASSERT_EQ(recorder->messages.size(), 1u);
    // The text ends after the URL's line break. For a transport failure the reason follows at that
    // place.
    EXPECT_EQ(recorder->messages[0],
              (std::pair<unsigned, std::string>(1, Text("ERR_POLICY_DOWNLOAD") + "\nURL: " + url + "\n")));
    EXPECT_EQ(At("groups/user/k/e/v"), "second");
}

TEST_F(Policy, TransportFailuresNameTheirTexts)
{
    // The group's settings make the connection: a short time-out for the
    // listener that never answers.
    ZELK_IPolicy* group = nullptr;
    ASSERT_EQ(ZELK_PolOpen("groups/user", &group), S_OK);
    ASSERT_EQ(group->SetDWORD("networkTimeout", 1), S_OK);
    ASSERT_EQ(group->SetDWORD("sslHostExtensionCheck", 1), S_OK);
    ZELK_PolClose(&group);
    // With the root trusted, the wrong-name and extension cases get past the issuer check and fail
    // for their own reason.
    TrustTestRoot();
    // A closed port: bound, read and closed again.
    const int closed = kestrin::testsupport::FreeLoopbackPort();
    ASSERT_GT(closed, 0);
    // Each URL fails in one way and "key" names the resource text that must follow the URL in the
    // message. notReached is set for the closed port alone; a time-out does not count as one.
    struct Case {
        std::string url;
        const char* key;
        bool notReached = false;  // the downloader says that nothing answered
    } cases[] = {
        {"https://host.invalid/policy.xml", "ERR_UNKNOWN_HOST"},
        {s_server->Url("unknownca", "/policy.xml"), "ERR_SSL_ROOT_CERT"},
        {s_server->Url("wrongname", "/policy.xml"), "ERR_SSL_CERT_NAME"},
        {s_server->Url("noserverauth", "/policy.xml"), "ERR_SSL_CERT_EXT"},
        {"http://localhost:" + std::to_string(s_server->Port("good")) + "/policy.xml", "ERR_SSL_ROOT_CERT"},
        {"https://localhost:" + std::to_string(s_server->Port("silent")) + "/policy.xml", "ERR_CONNECTION_TIMEOUT"},
        {"https://localhost:" + std::to_string(closed) + "/policy.xml", "ERR_SERVER_NOT_REACHED", true},
    };
    for (const Case& c : cases) {
        recorder->messages.clear();
        const HRESULT hr = Download(c.url);
        EXPECT_LT(hr, 0) << c.url;
        // Tells a failed connection from a refused status or document, which give kFail.
        EXPECT_NE(hr, kFail) << c.url;
        ASSERT_EQ(recorder->messages.size(), 1u) << c.url;
        EXPECT_EQ(recorder->messages[0].second, Text("ERR_POLICY_DOWNLOAD") + "\nURL: " + c.url + "\n" + Text(c.key))
            << c.url;
        // The background refresh reads the same from the downloader.
        const char* notReached = downloader->NotReachedText();
        // A null pointer means that the last failure was of another kind. It is mapped to an empty
        // string because std::string cannot be built from null.
        EXPECT_EQ(notReached != nullptr ? std::string(notReached) : std::string(),
                  c.notReached ? Text("ERR_SERVER_NOT_REACHED") : std::string())
            << c.url;
    }
    // The group's own settings may be in the store, so it need not be empty; what must be missing
    // is the key that a pushed document would have written.
    EXPECT_TRUE(Store().empty() || At("groups/user/k").is_null());
}

}  // namespace
}  // namespace kestrin::enrol::test
