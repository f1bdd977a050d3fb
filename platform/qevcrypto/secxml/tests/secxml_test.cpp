// The table "libxml2" of module "secxml": slot layout, reading, the parser's
// safety settings and the builder functions, whose output Python's XML parser
// reads back.
#include "secxml.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "qev_fixture.h"
#include "test_process.h"

namespace {

// libxml2's character type is unsigned char, so plain literals need this cast before they can go
// to the table's functions.
const unsigned char* U(const char* s)
{
    return reinterpret_cast<const unsigned char*>(s);
}

// Fetches the table by module and API name for each test and keeps it in x. The tests mix calls
// through x with direct libxml2 calls such as xmlDocGetRootElement, so both work on the same
// document trees.
class SecXml : public QevLibrary {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the lines below already use the inherited list.
        QevLibrary::SetUp();
        API_COMMON* api = nullptr;
        ASSERT_EQ(S_OK, list->get_api(SECXML_MODULE, SECXML_API, &api));
        ASSERT_NE(api, nullptr);
        x = ZELK_ApiCast<SECXML_LIBXML2_TABLE>(api);
    }

    // A text from the table, given back with the library's free.
    std::string Take(unsigned char* text)
    {
        // A null text gets its own marker, so that a missing attribute can be told from an empty
        // one.
        if (text == nullptr)
            return "<null>";
        std::string s(reinterpret_cast<char*>(text));
        list->free(text);
        return s;
    }

    // Parses, reads the root's text and frees the document. A refused document gives "<no
    // document>", which is different from an accepted document with empty text.
    std::string RootContent(const char* document)
    {
        _xmlDoc* doc = x->xmlParseDoc(U(document));
        if (doc == nullptr)
            return "<no document>";
        // The text is a separate allocation, so Take copies and frees it before the tree goes
        // away.
        std::string s = Take(x->xmlNodeGetContent(xmlDocGetRootElement(doc)));
        x->xmlFreeDoc(doc);
        return s;
    }

    const SECXML_LIBXML2_TABLE* x = nullptr;
};

TEST_F(SecXml, SlotsSitWhereTheCallersExpectThem)
{
    const char* name = nullptr;
    const char* module = nullptr;
    ASSERT_EQ(S_OK, x->get_info(&name, &module, nullptr));
    EXPECT_STREQ(name, "libxml2");
    EXPECT_STREQ(module, "secxml");

    // Reads the table as an array of pointers, so a slot number is a fixed position: with 8-byte
    // pointers, slot 35 starts at byte 280. Adding or removing a member before it shifts the later
    // slots and fails the comparisons.
    auto slot = [&](int i) { return reinterpret_cast<void* const*>(x)[i]; };
    EXPECT_EQ(slot(35), reinterpret_cast<void*>(x->xmlFreeDoc));
    EXPECT_EQ(slot(83), reinterpret_cast<void*>(x->xmlUnlinkNode));
    EXPECT_EQ(slot(87), reinterpret_cast<void*>(x->xmlFreeNode));
    EXPECT_EQ(slot(99), reinterpret_cast<void*>(x->xmlGetProp));
    EXPECT_EQ(slot(111), reinterpret_cast<void*>(x->xmlNodeGetContent));
    EXPECT_EQ(slot(157), reinterpret_cast<void*>(x->xmlParseDoc));
    // Unused slots must still hold a callable function, so that a caller reaching one gets an
    // error code instead of jumping through a null pointer.
    EXPECT_EQ(E_NOTIMPL, x->unused1[0]());
    EXPECT_EQ(E_NOTIMPL, x->unused131[25]());

    API_COMMON* other = nullptr;
    EXPECT_EQ(ZELK_E_API_NOTFOUND, list->get_api(SECXML_MODULE, "libxml3", &other));
    EXPECT_EQ(other, nullptr);
}

TEST_F(SecXml, ReadsAttributesAndContentAndFreesNodes)
{
    _xmlDoc* doc = x->xmlParseDoc(U("<Resource languagecode=\"en\"><module name=\"m\"><id name=\"A\">x &amp; "
                                    "y</id><id name=\"B\"/></module></Resource>"));
    ASSERT_NE(doc, nullptr);
    _xmlNode* root = xmlDocGetRootElement(doc);
    EXPECT_EQ("en", Take(x->xmlGetProp(root, U("languagecode"))));
    EXPECT_EQ("<null>", Take(x->xmlGetProp(root, U("missing"))));
    // The two steps down go from Resource to module and on to the id element named "A".
    _xmlNode* first = xmlFirstElementChild(xmlFirstElementChild(root));
    EXPECT_EQ("A", Take(x->xmlGetProp(first, U("name"))));
    EXPECT_EQ("x & y", Take(x->xmlNodeGetContent(first)));

    // The order matters: xmlFreeNode does not detach the node from its parent. Without the unlink
    // the tree would keep a pointer to freed memory, and xmlFreeDoc would free it again.
    x->xmlUnlinkNode(first);
    x->xmlFreeNode(first);
    EXPECT_EQ("B", Take(x->xmlGetProp(xmlFirstElementChild(xmlFirstElementChild(root)), U("name"))));
    x->xmlFreeDoc(doc);

    // Input that is not well formed must give no document at all, not a partly recovered tree.
    EXPECT_EQ(x->xmlParseDoc(U("<a><b></a>")), nullptr);
    EXPECT_EQ(x->xmlParseDoc(nullptr), nullptr);
    EXPECT_EQ(x->xmlGetProp(nullptr, U("a")), nullptr);
}

TEST_F(SecXml, NeverReadsExternalEntitiesOrTheNetwork)
{
    std::string folder = kestrin::testsupport::NewRunFolder("secxml-");
    ASSERT_FALSE(folder.empty());
    std::string secret = std::string(folder) + "/secret.txt";
    std::ofstream(secret) << "SECRET-MARKER";

    // The check looks for the marker in the result, so it passes both when the document is refused
    // and when the entity is left unexpanded.
    std::string local = "<!DOCTYPE r [<!ENTITY e SYSTEM \"file://" + secret + "\">]><r>[&e;]</r>";
    EXPECT_EQ(std::string::npos, RootContent(local.c_str()).find("SECRET-MARKER"));

    // Non-blocking, so that the accept after parsing returns at once with -1 when nobody has
    // connected, instead of hanging the test.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one and getsockname reports which.
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // The kernel completes connections into the backlog by itself, so a connection made during the
    // parse is still seen by the later accept.
    ASSERT_EQ(0, listen(listener, 4));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    // The listener is named twice, as the external subset and as an entity, so loading either one
    // would connect.
    std::string remote = "<!DOCTYPE r SYSTEM \"" + url + ".dtd\" [<!ENTITY e SYSTEM \"" + url + ".txt\">]><r>[&e;]</r>";
    RootContent(remote.c_str());
    EXPECT_LT(accept(listener, nullptr, nullptr), 0) << "the parser connected to " << url;
    close(listener);

    // rmdir removes only an empty directory, so the file has to go first.
    unlink(secret.c_str());
    rmdir(folder.c_str());
}

TEST_F(SecXml, EntityExpansionStaysBounded)
{
    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char previous = 'a';
    // Ten levels, b to k, each refer ten times to the level before, so &k; would expand to 10^10
    // copies of the text of a.
    for (char name = 'b'; name <= 'k'; ++name) {
        laughs += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i)
            laughs += std::string("&") + previous + ";";
        laughs += "\">";
        previous = name;
    }
    laughs += "]><r>&k;</r>";
    // Never the 580 billion characters.
    EXPECT_EQ("<no document>", RootContent(laughs.c_str()));

    // One large entity referenced many times would make each read of the text
    // 200 MB; documents that declare entities are refused.
    std::string quadratic = "<!DOCTYPE r [<!ENTITY e \"" + std::string(100000, 'a') + "\">]><r>";
    // A reference takes three characters, so the document stays at about 106 KB while its text
    // would be 2000 times 100,000 characters.
    for (int i = 0; i < 2000; ++i)
        quadratic += "&e;";
    quadratic += "</r>";
    EXPECT_EQ("<no document>", RootContent(quadratic.c_str()));
    // Declaring a parameter entity is enough for a refusal, even though nothing refers to it.
    EXPECT_EQ("<no document>", RootContent("<!DOCTYPE r [<!ENTITY % p \"x\">]><r/>"));

    // A document type without entities, and the predefined entities, are fine.
    EXPECT_EQ("a<b", RootContent("<!DOCTYPE r [<!ELEMENT r (#PCDATA)>]><r>a&lt;b</r>"));
}

TEST_F(SecXml, BuiltDocumentsReadBackInPython)
{
    _xmlDoc* doc = x->xmlNewDoc(U("1.0"));
    ASSERT_NE(doc, nullptr);
    _xmlNode* root = x->xmlNewDocNode(doc, nullptr, U("Request"), nullptr);
    // The call returns the root it replaces, which is null for a new document.
    EXPECT_EQ(x->xmlDocSetRootElement(doc, root), nullptr);
    // xmlNewTextChild takes raw text and escapes it on output. xmlNewChild would read the & as the
    // start of an entity reference.
    x->xmlNewTextChild(root, nullptr, U("User"), U("a<b&c"));
    _xmlNode* content = x->xmlNewChild(root, nullptr, U("Content"), nullptr);
    // The length, 13, is that of the literal without its terminator. The "]]" is not followed
    // directly by ">", so it does not end the CDATA section.
    x->xmlAddChild(content, x->xmlNewCDataBlock(doc, U("raw ]] <data>"), 13));
    _xmlNode* note = x->xmlNewChild(root, nullptr, U("Note"), U("old"));
    x->xmlNodeSetContent(note, U("new"));

    unsigned char* text = nullptr;
    int size = -1;
    x->xmlDocDumpMemory(doc, &text, &size);
    x->xmlFreeDoc(doc);
    ASSERT_NE(text, nullptr);
    // The reported size leaves out the terminating zero, and the text must contain no earlier
    // zero.
    ASSERT_EQ(static_cast<size_t>(size), std::strlen(reinterpret_cast<char*>(text)));
    std::string xml = Take(text);

    const std::string folder = kestrin::testsupport::NewRunFolder("secxml-doc-");
    ASSERT_FALSE(folder.empty());
    const std::string path = folder + "/built.xml";
    std::ofstream(path) << xml;
    std::string command = std::string(KESTRIN_PYTHON3)
                          + " -c \"import sys, xml.etree.ElementTree as E; r = E.parse(sys.argv[1]).getroot(); "
                            "print(r.tag, r.find('User').text, r.find('Content').text, r.find('Note').text, "
                            "sep='|')\" "
                          + path;
    FILE* peer = popen(command.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    char line[256] = {};
    // If Python prints nothing, out stays empty and the comparison below fails with the built XML
    // in its message.
    std::string out = fgets(line, sizeof line, peer) ? line : "";
    EXPECT_EQ(0, pclose(peer));
    std::filesystem::remove_all(folder);
    EXPECT_EQ("Request|a<b&c|raw ]] <data>|new\n", out) << xml;

    unsigned char* none = nullptr;
    // Starts at a non-zero value to show that the call resets the size even when there is no
    // document to write.
    size = 7;
    x->xmlDocDumpMemory(nullptr, &none, &size);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(size, 0);
}

}  // namespace
