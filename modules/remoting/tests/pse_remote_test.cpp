// The PSE over the wire: the root proxy against the session component
// through the in-process tunnel, with the recording PSE behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "pse_methods.h"
#include "qev_attributes.h"
#include "remoting_test_util.h"
#include "zelk_class.h"
#include "zelk_module.h"

namespace ZELK::PSESVC::test {
namespace {

// Adds nothing to RemotingTest; it only gives the wire tests a suite name of their own, apart from
// the attribute tests further down.
class PSERemoteTest : public RemotingTest {};

// The tunnel class that a component given ("remotingtest", "test.tunnel")
// creates: an in-process tunnel into `s_target`; each one made is kept.
ITunnel* s_target = nullptr;
std::vector<CComObject<InProcessTunnel>*> s_made;

// Creates the tunnel for the class registered below. The AddRef gives s_made a reference of its
// own, and QueryInterface gives the caller a second one, so a tunnel stays readable after the
// component has dropped it. The push_back takes no lock; it relies on the root reconnecting one
// thread at a time. s_target has to be set before the component asks for a tunnel, because the
// pointer is copied here.
HRESULT NewTestTunnel(const GUID& iid, void** out)
{
    CComObject<InProcessTunnel>* tunnel = nullptr;
    CComObject<InProcessTunnel>::CreateInstance(&tunnel);
    tunnel->AddRef();
    tunnel->target = s_target;
    s_made.push_back(tunnel);
    return tunnel->QueryInterface(iid, out);
}

// The constructor of this static registers the pair of names, which is how SetTunnel can find
// NewTestTunnel by text alone.
CZELK_CLASS s_testTunnel("remotingtest", "test.tunnel", &NewTestTunnel);

// Pins the request layout, so a change in how arguments are written shows up here first. Numbers
// go out with the high byte first, and the first word names the object and the method; the root's
// number is 0, so for the root the word is just the method.
TEST_F(PSERemoteTest, RequestsByteForByte)
{
    Session s;
    SecSlot* slots[4] = {};
    unsigned long count = 4;
    s.root->getSlots(slots, &count);
    // 0x14 is method 20, getSlots. The two 01 bytes say that both pointers were given, and the
    // last word is the capacity of 4. The array's contents are not sent.
    EXPECT_EQ("00 00 00 14 01 01 00 00 00 04", Hex(s.tunnel->LastRequest()));
    s.root->writeApplObject("x", nullptr);
    // A text is a 01 for "present", its bytes and a terminating zero: 01 78 00 is "x". The null
    // value follows as a length word of 0.
    EXPECT_EQ("00 00 00 0C 01 78 00 00 00 00 00", Hex(s.tunnel->LastRequest()));
    SecToken* token = nullptr;
    s.root->getTokenByName(&token, "t", 1);
    // The flag after the text "t" takes a single byte, unlike the 32-bit numbers.
    EXPECT_EQ("00 00 00 15 01 74 00 01", Hex(s.tunnel->LastRequest()));
    s.root->deleteTrustedCertListItem(nullptr, 5);
    // The null certificate is a length word of 0, and the index 5 follows as a full word.
    EXPECT_EQ("00 00 00 1B 00 00 00 00 00 00 00 05", Hex(s.tunnel->LastRequest()));
}

TEST_F(PSERemoteTest, RepliesByteForByte)
{
    Session s;
    // Starts as a non-null junk pointer, so the null check below proves that the call wrote the
    // output. In the reply, the first word is the code and the second, 0, is the number that
    // stands for no object.
    SecSlotEvents* events = reinterpret_cast<SecSlotEvents*>(1);
    EXPECT_EQ(S_OK, s.root->getSlotEvents(&events));
    EXPECT_EQ(nullptr, events);
    EXPECT_EQ("00 00 00 00 00 00 00 00", Hex(s.tunnel->LastReply()));

    s.pse->signature = Bytes({0xAA, 0xBB, 0xCC});
    unsigned char digest[32] = {1, 2, 3};
    unsigned char signature[16] = {};
    unsigned long length = sizeof(signature);
    // The caller's 16 bytes of room are not what the PSE sees: the service offers its own 512-byte
    // buffer, hence the 512 in the recorded call. The reply holds the code, the length 3 and the
    // three bytes, and the client sets length from 16 to 3.
    EXPECT_EQ(S_OK, s.root->encryptDigest(nullptr, nullptr, digest, 32, signature, &length));
    EXPECT_EQ("00 00 00 00 00 00 00 03 AA BB CC", Hex(s.tunnel->LastReply()));
    EXPECT_EQ(3u, length);
    EXPECT_EQ("AA BB CC", Hex(signature, 3));
    EXPECT_EQ("encryptDigest(NULL, NULL, " + Hex(digest, 32) + ", 512)", s.pse->LastCall());

    // With a negative code the reply ends after the code: four bytes, with no length and no
    // signature.
    s.pse->rc[PSE_encryptDigest] = E_PSE_NOTFOUND;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->encryptDigest(nullptr, nullptr, digest, 32, signature, &length));
    EXPECT_EQ("A1 E0 02 02", Hex(s.tunnel->LastReply()));
}

// Each remoted method reaches the PSE with its arguments, and its code comes back.
TEST_F(PSERemoteTest, EveryMethodReachesThePSE)
{
    Session s;
    struct Case {
        Method method;
        std::function<HRESULT(PSE*)> call;
        const char* expected;
    };
    SET_OF_PersonalCertificateInfo* infos = nullptr;
    SET_OF_Certificate* certificates = nullptr;
    SET_OF_String* names = nullptr;
    SET_OF_SecSlotInfo* slotInfos = nullptr;
    SET_OF_PIN_Info* pins = nullptr;
    OctetString* value = nullptr;
    TokenObjectPrivateKey* key = nullptr;
    TokenObjectCertificate* certificate = nullptr;
    SecSlot* slot = nullptr;
    unsigned char out[8];
    unsigned long outLength = sizeof(out);
    // Each row gives the method number expected on the wire, the call, and the text the recording
    // PSE should note. Some rows check a conversion: the flag 7 arrives as 1 because it travels as
    // one byte, and 0x1234567 arrives whole as 19088743. Null and empty texts must stay distinct,
    // as in the row with NULL next to "". decryptKey is given 8 bytes of room, yet the PSE sees
    // the service's 512.
    const Case cases[] = {
        {7, [&](PSE* p) { return p->getOwnCertificate(nullptr, nullptr, &infos); }, "getOwnCertificate(NULL, NULL)"},
        {9, [&](PSE* p) { return p->decryptKey(nullptr, nullptr, nullptr, 0, out, &outLength); },
         "decryptKey(NULL, NULL, , 512)"},
        {10, [&](PSE* p) { return p->searchCertificate(nullptr, &certificates); }, "searchCertificate(NULL)"},
        {11, [&](PSE* p) { return p->readApplObject("n", &value); }, "readApplObject(\"n\")"},
        {12,
         [&](PSE* p) {
             OctetString v {2, const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>("\x01\x02"))};
             return p->writeApplObject("!applflag", &v);
         },
         "writeApplObject(\"!applflag\", 01 02)"},
        {13, [&](PSE* p) { return p->listApplObjects(&names); }, "listApplObjects()"},
        {14, [&](PSE* p) { return p->getPrivateKey("tok", nullptr, &key); }, "getPrivateKey(\"tok\", NULL)"},
        {15, [&](PSE* p) { return p->getCertificate("a", "b", "c", &certificate); },
         "getCertificate(\"a\", \"b\", \"c\")"},
        {16, [&](PSE* p) { return p->searchSlotInfos(&slotInfos); }, "searchSlotInfos()"},
        {17, [&](PSE* p) { return p->writeSlotInfos(nullptr); }, "writeSlotInfos(NULL)"},
        {18, [&](PSE* p) { return p->readSlotInfos(&slotInfos); }, "readSlotInfos()"},
        {19, [&](PSE* p) { return p->getSlotByName(&slot, "r", 7); }, "getSlotByName(\"r\", 1)"},
        {20, [&](PSE* p) { return p->getSlots(nullptr, nullptr); }, "getSlots(NULL, NULL)"},
        {23, [&](PSE* p) { return p->isInTrustedCerts(nullptr); }, "isInTrustedCerts(NULL)"},
        {24, [&](PSE* p) { return p->getAllTrustedCerts(&certificates); }, "getAllTrustedCerts()"},
        {25, [&](PSE* p) { return p->getTrustedCertList(&certificates); }, "getTrustedCertList()"},
        {26, [&](PSE* p) { return p->addTrustedCertListItem(nullptr); }, "addTrustedCertListItem(NULL)"},
        {28, [&](PSE* p) { return p->getCertInfoList(&infos); }, "getCertInfoList()"},
        {29, [&](PSE* p) { return p->addCertInfoListItem(nullptr); }, "addCertInfoListItem(NULL)"},
        {30, [&](PSE* p) { return p->deleteCertInfoListItem("a", nullptr, "", 0x1234567); },
         "deleteCertInfoListItem(\"a\", NULL, \"\", 19088743)"},
        {31, [&](PSE* p) { return p->getPasswordList(&pins); }, "getPasswordList()"},
        {32, [&](PSE* p) { return p->addPasswordListItem("1", "2", "3", "4", "secret"); },
         "addPasswordListItem(\"1\", \"2\", \"3\", \"4\", \"secret\")"},
        {33, [&](PSE* p) { return p->deletePasswordListItem("1", nullptr, "3", "4", "5", 9); },
         "deletePasswordListItem(\"1\", NULL, \"3\", \"4\", \"5\", 9)"},
        {34, [&](PSE* p) { return p->releaseTokenCache("tok"); }, "releaseTokenCache(\"tok\")"},
        {36, [&](PSE* p) { return p->control(nullptr, nullptr); }, "control(NULL, NULL)"},
    };
    for (const Case& c : cases) {
        // Runs every row with two codes. 3 is a success other than S_OK, so a proxy that flattened
        // successes to 0 would fail here; E_PSE_NOTFOUND covers the negative side.
        for (HRESULT answer : {HRESULT {3}, E_PSE_NOTFOUND}) {
            s.pse->rc[c.method] = answer;
            // getPrivateKey's success always carries a key's number.
            HRESULT expected = c.method == PSE_getPrivateKey && answer >= 0 ? E_FAIL : answer;
            EXPECT_EQ(expected, c.call(s.root)) << c.expected;
            EXPECT_EQ(c.expected, s.pse->LastCall());
            // Byte 3 is the low byte of the first word. It equals the method number because these
            // calls all go to the root, whose number is 0.
            EXPECT_EQ(c.method, static_cast<uint8_t>(s.tunnel->LastRequest()[3]));
        }
    }
    // The recording PSE was given nothing to return, so these outputs must still be null after
    // both codes.
    EXPECT_EQ(nullptr, infos);
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(nullptr, certificate);
    EXPECT_EQ(nullptr, slot);
}

// Outputs travel only with a code that is not negative, except where the
// method says otherwise.
TEST_F(PSERemoteTest, ReplyRules)
{
    Session s;
    auto* slot = new kestrin::qevtest::FakeSlot("r");
    s.pse->slots = {slot};
    // getSlotByName is the exception: its object number follows even a negative code. The reply is
    // the code A1 E0 02 02 and then the slot's number 0x440, and the caller gets a proxy that it
    // must release although the call failed.
    s.pse->rc[PSE_getSlotByName] = E_PSE_NOTFOUND;
    SecSlot* found = nullptr;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->getSlotByName(&found, "r", 0));
    EXPECT_EQ("A1 E0 02 02 00 00 04 40", Hex(s.tunnel->LastReply()));
    ASSERT_NE(nullptr, found);
    found->Release();

    EVP_PKEY* pair = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    auto* key = new kestrin::qevtest::FakePrivateKeyObject(pair, "k", "label");
    EVP_PKEY_free(pair);
    s.pse->privateKey = key;
    // getPrivateKey follows the usual rule, so a failure sends the code alone. The count of 1
    // shows that only the test's own reference is left, so the service kept none for a key it did
    // not send.
    s.pse->rc[PSE_getPrivateKey] = E_PSE_NOTFOUND;
    TokenObjectPrivateKey* proxy = nullptr;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->getPrivateKey("t", "k", &proxy));
    EXPECT_EQ("A1 E0 02 02", Hex(s.tunnel->LastReply()));
    EXPECT_EQ(1, key->References());
    // A success without a key is sent as a bare code 0. The client expects a number after a
    // success, finds none and turns the answer into E_FAIL.
    s.pse->rc[PSE_getPrivateKey] = 0;
    s.pse->privateKey = nullptr;
    EXPECT_EQ(E_FAIL, s.root->getPrivateKey("t", "k", &proxy));
    EXPECT_EQ("00 00 00 00", Hex(s.tunnel->LastReply()));
    s.pse->privateKey = key;
    EXPECT_EQ(S_OK, s.root->getPrivateKey("t", "k", &proxy));
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ(TOKEN_OBJECT_PRIVATE_KEY, proxy->getObjectType());
    proxy->Release();

    s.pse->applValue = "abc";
    OctetString* value = nullptr;
    EXPECT_EQ(S_OK, s.root->readApplObject("v", &value));
    ASSERT_NE(nullptr, value);
    EXPECT_EQ("abc", std::string(reinterpret_cast<char*>(value->data), value->length));
    WireFree(&value);
    s.pse->rc[PSE_readApplObject] = E_PSE_NOTFOUND;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->readApplObject("v", &value));
    EXPECT_EQ(4u, s.tunnel->LastReply().size());
    EXPECT_EQ(nullptr, value);

    auto* token = new kestrin::qevtest::FakeToken("t", "label", "1");
    s.pse->token = token;
    // The junk pointer must become null on failure. Unlike getSlotByName, getTokenByName does not
    // pass on the object that the PSE has ready when the code is negative.
    SecToken* tokenProxy = reinterpret_cast<SecToken*>(1);
    s.pse->rc[PSE_getTokenByName] = E_PSE_NOTFOUND;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->getTokenByName(&tokenProxy, "t", 0));
    EXPECT_EQ(nullptr, tokenProxy);
    s.pse->rc[PSE_getTokenByName] = 0;
    EXPECT_EQ(S_OK, s.root->getTokenByName(&tokenProxy, "t", 0));
    ASSERT_NE(nullptr, tokenProxy);
    tokenProxy->Release();

    s.pse->fileName = "/home/u/pse.zip";
    // The PSE's own code does not reach the caller here: E_PSE_NOPSE comes back as E_FAIL, with
    // the name set to null.
    s.pse->rc[PSE_getPseFileName] = E_PSE_NOPSE;
    const char* name = nullptr;
    EXPECT_EQ(E_FAIL, s.root->getPseFileName(&name));
    EXPECT_EQ(nullptr, name);
    s.pse->rc[PSE_getPseFileName] = 0;
    // The failure above was not cached, so the next call goes to the service. Its answer is
    // cached, so the two successful calls together add just one to the tunnel's count.
    int before = s.tunnel->calls;
    EXPECT_EQ(S_OK, s.root->getPseFileName(&name));
    EXPECT_STREQ("/home/u/pse.zip", name);
    EXPECT_EQ(S_OK, s.root->getPseFileName(&name));
    EXPECT_STREQ("/home/u/pse.zip", name);
    EXPECT_EQ(before + 1, s.tunnel->calls);

    // The root goes before the fakes, which ends the connection while the service objects still
    // exist. The pointer is cleared because the Session holds it too and must not use it after
    // this Release.
    s.root->Release();
    s.root = nullptr;
    slot->Release();
    key->Release();
    token->Release();
}

// Covers what the client decides by itself. The first half must leave the tunnel's call count
// unchanged; the second half is about lengths that do not fit.
TEST_F(PSERemoteTest, ClientRules)
{
    Session s;
    int calls = s.tunnel->calls;
    // Answered S_OK on the client with nothing sent. The plain name "!applflag" with a value does
    // go to the PSE, as the table in EveryMethodReachesThePSE shows.
    EXPECT_EQ(S_OK, s.root->writeApplObject("!applflag.x", nullptr));
    SecToken* token = nullptr;
    // A null output pointer gives -1 before anything is sent.
    EXPECT_EQ(-1, s.root->getTokenByName(nullptr, "t", 0));
    EXPECT_EQ(-1, s.root->getSlotEvents(nullptr));
    EXPECT_EQ(-1, s.root->getSlotByName(nullptr, "t", 0));
    EXPECT_EQ(E_NOTIMPL, s.root->cred_list(nullptr));
    EXPECT_EQ(E_NOTIMPL, s.root->cred_initCredUpdate());
    EXPECT_EQ(E_NOTIMPL, s.root->cred_change("a", nullptr, 0, nullptr, 0));
    // Both login calls answer S_OK on the client, without asking the service.
    EXPECT_EQ(S_OK, s.root->loginWithPassword("a", nullptr, 0));
    EXPECT_EQ(S_OK, s.root->loginBySystemParameters("a"));
    // A count beyond what either end may allocate is refused before sending.
    unsigned long count = kMaxWireCount + 1;
    EXPECT_EQ(E_INVALIDARG, s.root->getSlots(nullptr, &count));
    // One check for all calls above: had any of them used the tunnel, the count would have moved.
    EXPECT_EQ(calls, s.tunnel->calls);
    EXPECT_EQ(0, s.pse->localCalls);
    EXPECT_EQ(nullptr, token);
    // Starts non-null to show that a refused QueryInterface also clears the output. The root
    // refuses IID_PSE although callers use it through a PSE pointer.
    void* out = &calls;
    EXPECT_EQ(E_NOINTERFACE, s.root->QueryInterface(IID_PSE, &out));
    EXPECT_EQ(nullptr, out);

    // A signature larger than the caller's buffer leaves it untouched.
    s.pse->signature = std::string(256, 'S');
    unsigned char signature[256] = {};
    // 256 bytes come back for a caller with room for 100. The client compares before it copies, so
    // neither the length nor the first byte changes. With length 256 the same answer fits exactly,
    // which tests the boundary.
    unsigned long length = 100;
    EXPECT_EQ(E_PSE_BUFFERTOOSMALL, s.root->encryptDigest(nullptr, nullptr, signature, 32, signature, &length));
    EXPECT_EQ(100u, length);
    EXPECT_EQ(0, signature[0]);
    length = 256;
    EXPECT_EQ(S_OK, s.root->encryptDigest(nullptr, nullptr, signature, 32, signature, &length));
    EXPECT_EQ(256u, length);
    EXPECT_EQ('S', signature[255]);

    // A service that reports more than its 512-byte buffer sends no bytes.
    s.pse->reportedLength = 600;
    length = 256;
    EXPECT_EQ(E_PSE_BUFFERTOOSMALL, s.root->encryptDigest(nullptr, nullptr, signature, 32, signature, &length));
    EXPECT_EQ("A1 E0 00 14", Hex(s.tunnel->LastReply()));
    // The PSE's own failure takes precedence over the length check: the reported length is still
    // 600, yet the caller gets E_PSE_NOTFOUND.
    s.pse->rc[PSE_encryptDigest] = E_PSE_NOTFOUND;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->encryptDigest(nullptr, nullptr, signature, 32, signature, &length));
}

// A reply shorter than what the method reads, or naming an object of
// another kind, is E_FAIL, and the caller's outputs stay as they were.
TEST_F(PSERemoteTest, ShortOrWrongRepliesFail)
{
    Session s;
    struct Case {
        std::string reply;
        std::function<HRESULT(PSE*)> call;
    };
    SecSlot* slot = nullptr;
    SecSlot* slots[2] = {};
    unsigned long count = 2;
    SecSlotEvents* events = nullptr;
    const char* name = nullptr;
    unsigned char buffer[4] = {9, 9, 9, 9};
    unsigned long length = sizeof(buffer);
    // Each reply breaks off or goes wrong at a different point: inside the code itself, inside an
    // object number, with a number of another kind (0x880), with low bits set where requests carry
    // the method (0x447), after one of two announced slots, before the events' number, with 3 of 5
    // signature bytes, in a text without its terminating zero, and with 2 of 3 bytes of a list.
    const Case cases[] = {
        {Bytes({0, 0}), [](PSE* p) { return p->releaseTokenCache("t"); }},
        {Word(0) + Bytes({0, 0}), [&](PSE* p) { return p->getSlotByName(&slot, "r", 0); }},
        {Word(0) + Word(0x880), [&](PSE* p) { return p->getSlotByName(&slot, "r", 0); }},
        {Word(0) + Word(0x447), [&](PSE* p) { return p->getSlotByName(&slot, "r", 0); }},
        {Word(0) + Word(2) + Word(0x440), [&](PSE* p) { return p->getSlots(slots, &count); }},
        {Word(0), [&](PSE* p) { return p->getSlotEvents(&events); }},
        {Word(0) + Word(5) + "abc",
         [&](PSE* p) { return p->encryptDigest(nullptr, nullptr, buffer, 4, buffer, &length); }},
        {Word(0) + Bytes({1, 'a'}), [&](PSE* p) { return p->getPseFileName(&name); }},
        {Word(0) + Word(3) + Bytes({0x30, 0x01}), [&](PSE* p) { return p->control(nullptr, nullptr); }},
    };
    for (const Case& c : cases) {
        // Replaces the service's answer for the next calls. The lambda refers to the loop's c, so
        // it must not stay installed after the loop; it is reset at the end, before the Session is
        // torn down.
        s.tunnel->answer = [&](const std::string&) { return c.reply; };
        EXPECT_EQ(E_FAIL, c.call(s.root)) << Hex(c.reply);
    }
    EXPECT_EQ(nullptr, slot);
    // The reply to getSlots did hold one usable-looking number, 0x440. The first element is null
    // all the same, so a reply that fails halfway leaves no partial result, and count keeps its 2.
    EXPECT_EQ(nullptr, slots[0]);
    EXPECT_EQ(nullptr, slots[1]);
    EXPECT_EQ(2u, count);
    EXPECT_EQ(4u, length);
    EXPECT_EQ(9, buffer[0]);
    s.tunnel->answer = nullptr;
}

// Threads that ask for the file name together fill the cache once, and all
// get the one text.
TEST_F(PSERemoteTest, FileNameIsFetchedOnce)
{
    Session s;
    s.pse->fileName = "/pse.zip";
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<const char*> names(8);
    for (size_t t = 0; t < names.size(); ++t)
        threads.emplace_back([&, t] { s.root->getPseFileName(&names[t]); });
    for (auto& t : threads)
        t.join();
    // Compares pointers, not text: every thread must have been given the same cached string.
    for (const char* name : names)
        EXPECT_EQ(names[0], name);
    EXPECT_STREQ("/pse.zip", names[0]);
    // The count starts at 0 for a new Session, so the eight threads caused one request between
    // them.
    EXPECT_EQ(1, s.tunnel->calls);
}

// The ids follow exactly the slots that fit the array the client offered,
// however many the service reports.
TEST_F(PSERemoteTest, SlotsFillOnlyTheOfferedArray)
{
    Session s;
    // Keeps the test's own references. The PSE's list is refilled from it for each case, and the
    // fakes are released at the end.
    std::vector<kestrin::qevtest::FakeSlot*> owned;
    for (int i = 0; i < 6; ++i) {
        owned.push_back(new kestrin::qevtest::FakeSlot("r"));
        s.pse->slots.push_back(owned.back());
    }
    struct Case {
        bool slots;
        bool count;
        unsigned long capacity;
        unsigned long reported;
        size_t ids;
        size_t serviceSlots;
    };
    // Columns follow the struct. With both pointers given, the ids are the smaller of capacity and
    // serviceSlots: capacity 4 with 6 slots gives 4 ids, capacity 8 with 2 slots gives 2. The
    // count still reports what the service has, so the first case returns 6 with 4 proxies.
    // Without a count there is no known capacity and no ids; without an array only the count comes
    // back.
    const Case cases[] = {
        {true, true, 4, 6, 4, 6},  {true, true, 0, 6, 0, 6}, {true, false, 0, 0, 0, 6},
        {false, true, 3, 6, 0, 6}, {true, true, 8, 2, 2, 2},
    };
    for (const Case& c : cases) {
        s.pse->slots.assign(owned.begin(), owned.begin() + c.serviceSlots);
        // One element more than the largest capacity of 8, so a write past the offered part is
        // seen by the loop below.
        SecSlot* slots[9] = {};
        unsigned long count = c.capacity;
        EXPECT_EQ(S_OK, s.root->getSlots(c.slots ? slots : nullptr, c.count ? &count : nullptr));
        std::string reply = s.tunnel->LastReply();
        // Four bytes for the code, four for the count if it was asked for, and four per id. The
        // first case gives 4 + 4 + 16 = 24 bytes, and the one without a count gives 4.
        EXPECT_EQ(4 + (c.count ? 4 : 0) + 4 * c.ids, reply.size()) << c.capacity;
        if (c.count) {
            EXPECT_EQ(c.reported, count);
        }
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(i < c.ids, slots[i] != nullptr) << i;
            if (slots[i] != nullptr)
                slots[i]->Release();
        }
    }
    // Two slots for capacity 4: exactly the bytes the service sends for them.
    s.pse->slots.assign(owned.begin(), owned.begin() + 2);
    SecSlot* slots[4] = {};
    unsigned long count = 4;
    s.root->getSlots(slots, &count);
    // The numbers are read from the proxies themselves, so this also checks that each proxy kept
    // the number the service sent, in the same order.
    EXPECT_EQ(Hex(Word(0) + Word(2) + Word(slots[0] ? static_cast<SlotProxy*>(slots[0])->Number() : 0)
                  + Word(static_cast<SlotProxy*>(slots[1])->Number())),
              Hex(s.tunnel->LastReply()));
    slots[0]->Release();
    slots[1]->Release();
    s.root->Release();
    s.root = nullptr;
    for (auto* slot : owned)
        slot->Release();
}

// One proxy per object on the client and one stub per object in the
// service; the proxy's last Release ends both and frees the service object.
TEST_F(PSERemoteTest, Lifetimes)
{
    // Read before the Session exists, so the Session's own object is part of the difference
    // checked below.
    int before = Alive();
    Session s;
    auto* slot = new kestrin::qevtest::FakeSlot("r");
    s.pse->slots = {slot};
    SecSlot* first = nullptr;
    SecSlot* second = nullptr;
    ASSERT_EQ(S_OK, s.root->getSlotByName(&first, "r", 0));
    ASSERT_EQ(S_OK, s.root->getSlotByName(&second, "r", 0));
    // The second lookup finds the existing proxy by its number and adds a reference, so the
    // pointers are equal. The cache holds two entries: the root and this slot.
    EXPECT_EQ(first, second);
    EXPECT_EQ(2u, s.Cache()->Count());
    // The PSE's list and the test both let go of the slot, so from here on only the service's stub
    // keeps it alive.
    s.pse->slots.clear();
    slot->Release();
    second->Release();
    // Two lookups gave two references. The first Release only lowers the count and leaves the
    // proxy in the cache.
    EXPECT_EQ(2u, s.Cache()->Count());
    first->Release();
    // The last Release goes over the wire: 0x442 is the slot's number 0x440 plus method 2.
    EXPECT_EQ("00 00 04 42", Hex(s.tunnel->LastRequest()));
    EXPECT_EQ("00 00 00 01", Hex(s.tunnel->LastReply()));
    EXPECT_EQ(1u, s.Cache()->Count());
    // The one object left belongs to the Session, so the slot was freed by the proxy's Release
    // alone.
    EXPECT_EQ(1, Alive() - before);
    // The root's Release is left unanswered: the service ends that connection.
    s.root->Release();
    s.root = nullptr;
    EXPECT_EQ("00 00 00 02", Hex(s.tunnel->LastRequest()));
    EXPECT_EQ("", s.tunnel->LastReply());
}

// A broken tunnel breaks every proxy of the connection for good; a root
// without a component to reconnect through stays broken too.
TEST_F(PSERemoteTest, BrokenTunnel)
{
    Session s;
    auto* slot = new kestrin::qevtest::FakeSlot("r");
    s.pse->slots = {slot};
    SecSlot* proxy = nullptr;
    ASSERT_EQ(S_OK, s.root->getSlotByName(&proxy, "r", 0));
    s.tunnel->broken = true;
    EXPECT_EQ(E_BROKEN_PIPE, s.root->releaseTokenCache("t"));
    // The tunnel works again, but the connection stays marked as broken: the next call fails
    // without touching the tunnel, as the unchanged count shows.
    s.tunnel->broken = false;
    int calls = s.tunnel->calls;
    EXPECT_EQ(E_BROKEN_PIPE, s.root->releaseTokenCache("t"));
    EXPECT_EQ(calls, s.tunnel->calls);
    // The slot proxy made no call during the failure. It is broken because it shares the
    // connection with the root.
    EXPECT_TRUE(static_cast<SlotProxy*>(proxy)->IsBroken());
    // Its name, never asked for before, is not asked for now either.
    const char* name = "stale";
    EXPECT_EQ(E_BROKEN_PIPE, proxy->getSlotName(&name));
    EXPECT_EQ(nullptr, name);
    EXPECT_EQ(calls, s.tunnel->calls);
    // The broken proxy's number no longer finds it: a new proxy is made.
    ProxyBase* root = static_cast<PSEProxy*>(s.root);
    EXPECT_EQ(nullptr, root->Registry()->Search(0x440));
    // The root keeps its entry under number 0, although it is broken too.
    EXPECT_EQ(root, root->Registry()->Search(0));
    // Its Release still goes out.
    proxy->Release();
    EXPECT_EQ("00 00 04 42", Hex(s.tunnel->LastRequest()));
    slot->Release();
}

// Eight threads look up the same slot, use the root and release the slot, 100 rounds each. One
// thread's last Release can thus meet another's lookup of the same number; a lookup must then
// still return a usable proxy.
TEST_F(PSERemoteTest, ManyThreadsOnOneSession)
{
    Session s;
    auto* slot = new kestrin::qevtest::FakeSlot("r");
    s.pse->slots = {slot};
    s.pse->signature = "sig";
    std::vector<std::thread> threads;
    // Counted by all threads, hence atomic; the check waits until they have joined.
    std::atomic<int> failures {0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                SecSlot* found = nullptr;
                unsigned char out[8];
                unsigned long length = sizeof(out);
                if (s.root->getSlotByName(&found, "r", 0) != 0 || found == nullptr)
                    ++failures;
                // 3 is the length of "sig". Another length would mean that a thread was given a
                // reply meant for a different call.
                if (s.root->encryptDigest(nullptr, nullptr, out, 8, out, &length) != 0 || length != 3)
                    ++failures;
                if (found != nullptr)
                    found->Release();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures);
    // Only the root is left, so no slot proxy outlived its last reference.
    EXPECT_EQ(1u, s.Cache()->Count());
    slot->Release();
}

// The request bytes that carried a password are overwritten before the
// reply goes back in the same buffer.
TEST_F(PSERemoteTest, PasswordRequestsAreWiped)
{
    Session s;
    for (Method method : {PSE_addPasswordListItem, PSE_deletePasswordListItem}) {
        Transaction t;
        // Builds the request by hand for the root, number 0, because the test needs the raw buffer
        // that the service works on.
        t.Init(0, method);
        for (const char* item : {"a", "b", "c", "d", "secret"})
            t.WriteString(item);
        if (method == PSE_deletePasswordListItem)
            t.Write32(1);
        size_t length = t.Length();
        // Taken from sec_malloc because it is given back through sec_free, as the reply that
        // Transact leaves in the same buffer.
        auto* buffer = static_cast<unsigned char*>(sec_malloc(length));
        std::memcpy(buffer, t.Data(), length);
        unsigned long replyLength = length;
        unsigned char* reply = buffer;
        s.component->Transact(buffer, length, &reply, &replyLength);
        ASSERT_EQ(4u, replyLength);
        // Reading past replyLength is valid only because reply still points at the request's
        // buffer. For the add request that is 4 bytes of method, four 3-byte texts and 8 bytes for
        // "secret", 24 in all: the reply's code takes 4 and the other 20 must be zero. The delete
        // request has one more word, 28 in all.
        EXPECT_EQ(std::string(length - 4, '\0'), std::string(reinterpret_cast<char*>(reply) + 4, length - 4));
        sec_free(reply);
    }
}

// The component reconnects its root through a new tunnel of its class, and
// its own calls (create-by-name) follow the root onto that tunnel.
TEST_F(PSERemoteTest, ReconnectReplacesTheComponentsTunnelToo)
{
    Session s;
    // The tunnels that the component creates lead to this Session's service, so its recording PSE
    // sees the calls whichever tunnel they use.
    s_target = static_cast<ITunnelPSE*>(s.component);
    ZELK_PTR(ITunnelSourcePSE) component;
    ASSERT_EQ(S_OK, CFactoryImpl<PSEProxyImpl>::New(IID_ITunnelSourcePSE, reinterpret_cast<void**>(&component)));
    // A class that is not registered fails at SetTunnel itself, and the component can still be
    // given a valid one afterwards.
    EXPECT_EQ(E_FAIL, component->SetTunnel("remotingtest", "no.such.tunnel"));
    ASSERT_EQ(S_OK, component->SetTunnel("remotingtest", "test.tunnel"));
    PSE* root = nullptr;
    ASSERT_EQ(S_OK, component->GetPSE(&root));
    ASSERT_EQ(1u, s_made.size());
    EXPECT_EQ(S_OK, root->releaseTokenCache("one"));

    // The call meets the broken tunnel, has the component make a second one and is repeated there,
    // so the caller sees plain success. This is the difference from BrokenTunnel, whose root has
    // no component.
    s_made[0]->broken = true;
    EXPECT_EQ(S_OK, root->releaseTokenCache("two"));
    ASSERT_EQ(2u, s_made.size());
    EXPECT_EQ("releaseTokenCache(\"two\")", s.pse->LastCall());
    ZELK_PTR(ITunnelSourceFkt) functions = component.getObject();
    void* object = nullptr;
    // CreateObject is the component's own call, not the root's. The old tunnel's count must stay
    // put, and the -1 must be the last reply, FF FF FF FF, on the new tunnel.
    int oldCalls = s_made[0]->calls;
    EXPECT_EQ(-1, functions->CreateObject("zelk.gss", IID_IGssAuth, &object));
    EXPECT_EQ(oldCalls, s_made[0]->calls);
    EXPECT_EQ("FF FF FF FF", Hex(s_made[1]->LastReply()));

    // Threads that meet the broken root together reconnect one at a time,
    // each call succeeding once.
    s_made[1]->broken = true;
    std::vector<std::thread> threads;
    std::atomic<int> failures {0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] { failures += root->releaseTokenCache("t") != S_OK; });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(0, failures);

    // Cut from its component, the root no longer reconnects.
    component->Disconnect(nullptr);
    s_made.back()->broken = true;
    // Called twice: the first call meets the broken tunnel, the second finds the root already
    // marked as broken.
    EXPECT_EQ(E_BROKEN_PIPE, root->releaseTokenCache("t"));
    EXPECT_EQ(E_BROKEN_PIPE, root->releaseTokenCache("t"));
    root->Release();
    component = nullptr;
    for (auto* tunnel : s_made)
        tunnel->Release();
    // The list is a static and outlives the test, so it is emptied once the references it held are
    // released.
    s_made.clear();
}

// Checks what Connect accepts and what GetPSE gives before and after it.
TEST_F(PSERemoteTest, ConnectTakesOnlyATunnel)
{
    Session s;
    ZELK_PTR(ITunnelSourcePSE) component;
    ASSERT_EQ(S_OK, CFactoryImpl<PSEProxyImpl>::New(IID_ITunnelSourcePSE, reinterpret_cast<void**>(&component)));
    // The component passes itself, an object that is not a tunnel, and is refused without becoming
    // connected.
    EXPECT_EQ(E_INVALIDARG, component->Connect(component.getObject()));
    // GetPSE without a connection is a success with a null root, so callers have to check the
    // pointer as well as the code. The junk start value shows that the null is written.
    PSE* root = reinterpret_cast<PSE*>(1);
    EXPECT_EQ(S_OK, component->GetPSE(&root));
    EXPECT_EQ(nullptr, root);
    EXPECT_EQ(S_OK, component->Connect(static_cast<ITunnel*>(s.tunnel)));
    ASSERT_EQ(S_OK, component->GetPSE(&root));
    EXPECT_EQ(S_OK, root->releaseTokenCache("t"));
    ZELK_PTR(ITunnelInfo) info = component.getObject();
    char* type = nullptr;
    EXPECT_EQ(-1, info->GetType(&type));
    root->Release();
}

// The "pseproxy" table's PSE speaks to an empty object table of its own.
TEST_F(PSERemoteTest, ProviderTablePSEAnswersMinusOne)
{
    API_COMMON* table = nullptr;
    ASSERT_EQ(S_OK, CZELK_API::GetAPI("pseproxy", &table));
    const auto* pse = ZELK_ApiCast<SEC_PSE_TABLE>(table);
    const char* names[3] = {};
    EXPECT_EQ(S_OK, pse->get_info(&names[0], &names[1], &names[2]));
    EXPECT_STREQ("pseproxy", names[2]);
    PSE* proxy = nullptr;
    ASSERT_EQ(S_OK, pse->create_PSE(&proxy, nullptr, nullptr));
    // -1 is the empty object table's answer, not a broken connection. Asking twice shows this: a
    // broken proxy would say E_BROKEN_PIPE.
    EXPECT_EQ(-1, proxy->releaseTokenCache("t"));
    EXPECT_EQ(-1, proxy->releaseTokenCache("t"));
    EXPECT_EQ(S_OK, pse->initialize_PSE(nullptr, nullptr));
    EXPECT_EQ(S_OK, pse->getSlot(nullptr, nullptr));
    proxy->Release();
}

// A proxy of the "pseproxy" table released at the process's end, after the
// module's statics are gone.
struct LateRelease {
    PSE* proxy = nullptr;
    ~LateRelease()
    {
        // Null in the test process itself, since only the child process of the exit test sets it,
        // so the destructor does nothing there.
        if (proxy == nullptr)
            return;
        // Ends through _Exit because this runs while std::exit is already at work, and calling
        // exit again from a destructor is undefined. The code 3 makes the exit test fail.
        if (proxy->releaseTokenCache("late") != -1)
            std::_Exit(3);
        proxy->Release();
    }
};
LateRelease s_late;

// Every PSE of the table holds the table, so it outlives them all, also
// past the end of the module's statics.
TEST_F(PSERemoteTest, ProviderTablePSEsHoldTheirTable)
{
    API_COMMON* table = nullptr;
    ASSERT_EQ(S_OK, CZELK_API::GetAPI("pseproxy", &table));
    const auto* provider = ZELK_ApiCast<SEC_PSE_TABLE>(table);
    PSE* first = nullptr;
    PSE* second = nullptr;
    ASSERT_EQ(S_OK, provider->create_PSE(&first, nullptr, nullptr));
    ASSERT_EQ(S_OK, provider->create_PSE(&second, nullptr, nullptr));
    // Both proxies must speak to the same object table; a table for each proxy would make the
    // count below meaningless.
    ITunnel* objects = static_cast<PSEProxy*>(first)->Tunnel();
    ASSERT_NE(nullptr, objects);
    EXPECT_EQ(objects, static_cast<PSEProxy*>(second)->Tunnel());
    // The module's reference and one of each proxy.
    EXPECT_GE(objects->AddRef(), 4);
    objects->Release();
    first->Release();
    second->Release();

    // Runs in a child process, so its s_late stays apart from the parent's. Exit code 2 means that
    // no proxy was made, 3 that the late call gave the wrong answer, and 0 that the destructor
    // could still call and release the proxy.
    EXPECT_EXIT(
        {
            provider->create_PSE(&s_late.proxy, nullptr, nullptr);
            std::exit(s_late.proxy != nullptr ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZELK::PSESVC::test

namespace ZELK::PSESVC::test {
namespace {

class PSEValuesTest : public RemotingTest {};

// Valid only for an element that holds a text, as value is an untyped pointer. It may return null,
// which EXPECT_STREQ accepts.
const char* Text(const SECAttribute* a)
{
    return static_cast<const char*>(a->value);
}

// The service's output list comes back into the caller's elements: an owned
// old value is freed, value, type and answer move, and an element whose id
// differs keeps its own.
TEST_F(PSEValuesTest, ControlMovesTheAnswersIntoTheCallersList)
{
    Session s;
    // Runs on the service's side, on lists decoded from the request. It answers all three elements
    // but changes the id of the second, so that one no longer matches the caller's.
    s.pse->onControl = [](SECAttribute* in, SECAttribute* out) {
        ASSERT_NE(nullptr, in);
        EXPECT_STREQ("/path", Text(in));
        ASSERT_NE(nullptr, out);
        SetText(out, "answer");
        out->next->id = 999;
        SetText(out->next, "elsewhere");
        SetText(out->next->next, "third");
    };
    SECAttribute* input = Chain({{SEC_ATTR_CONTROL_PATH, "/path"}});
    SECAttribute* output =
        Chain({{SEC_ATTR_CONTROL_ANSWER, "old"}, {SEC_ATTR_ACTION, nullptr}, {SEC_ATTR_CONTROL_CALLER, nullptr}});
    EXPECT_EQ(S_OK, s.root->control(input, output));
    EXPECT_STREQ("answer", Text(output));
    EXPECT_EQ(1, output->owned);
    EXPECT_EQ(1, output->answered);
    // The mismatch skips just this element: id and value stay as they were, and the third element
    // is still filled.
    EXPECT_EQ(SEC_ATTR_ACTION, output->next->id);
    EXPECT_EQ(nullptr, output->next->value);
    EXPECT_STREQ("third", Text(output->next->next));

    // A shorter answer fills only the leading elements; an empty one moves
    // nothing, whatever the code.
    s.pse->onControl = [](SECAttribute*, SECAttribute* out) {
        if (out == nullptr)
            return;
        // Cuts the service's list down to one element. The rest is freed here because nothing
        // reaches it once next is null.
        SECAttribute* rest = out->next;
        out->next = nullptr;
        WireFree(&rest);
        SetText(out, "short");
    };
    s.pse->rc[PSE_control] = E_PSE_NOTFOUND;
    // control is an exception to the rule for negative codes: "short" arrives together with
    // E_PSE_NOTFOUND, and the third element keeps its earlier answer.
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->control(nullptr, output));
    EXPECT_STREQ("short", Text(output));
    EXPECT_STREQ("third", Text(output->next->next));
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->control(nullptr, nullptr));
    // The code plus a zero length for the empty list, 8 bytes, where most failing methods send 4.
    EXPECT_EQ(8u, s.tunnel->LastReply().size());
    WireFree(&input);
    WireFree(&output);
}

// The names are deliberately unsorted, so a codec that sorted or reversed the list would be
// noticed. On failure the list is left out and the reply is the bare code.
TEST_F(PSEValuesTest, ListsTravelInOrder)
{
    Session s;
    s.pse->applNames = {"b", "a", "c"};
    SET_OF_String* names = nullptr;
    ASSERT_EQ(S_OK, s.root->listApplObjects(&names));
    std::string joined;
    for (SET_OF_String* n = names; n != nullptr; n = n->next)
        joined += std::string(n->element) + ",";
    EXPECT_EQ("b,a,c,", joined);
    WireFree(&names);
    s.pse->rc[PSE_listApplObjects] = E_PSE_NOTFOUND;
    EXPECT_EQ(E_PSE_NOTFOUND, s.root->listApplObjects(&names));
    EXPECT_EQ(nullptr, names);
    EXPECT_EQ(4u, s.tunnel->LastReply().size());
}

// A value that is a pointer inside one process never crosses: the client
// refuses to send it, and the service never hands one to its PSE, whatever
// a request claims.
TEST_F(PSEValuesTest, PointersNeverTravel)
{
    Session s;
    SECAttribute* filter = Chain({{SEC_ATTR_SERVICE_PSE, nullptr}});
    // Set after Chain, as a plain pointer the list does not own. It is put back to null before
    // WireFree, so freeing the list cannot touch the PSE.
    filter->value = s.pse;
    int calls = s.tunnel->calls;
    EXPECT_LT(s.root->getOwnCertificate(nullptr, filter, nullptr), 0);
    EXPECT_EQ(calls, s.tunnel->calls);
    filter->value = nullptr;
    WireFree(&filter);

    bool pointer = false;
    // Looks through the filter that the service decoded. The flag stays false if the value arrives
    // as null, and also if the request is refused before the PSE is called.
    s.pse->onFilter = [&](SECAttribute* f) {
        for (; f != nullptr; f = f->next)
            pointer = pointer || (f->id == SEC_ATTR_SERVICE_PSE && f->value != nullptr);
    };
    // DER by hand: 0x30 opens a sequence, the leading 00 keeps the id's integer positive, 01 01 FF
    // is true, and 0x04 wraps the encoded value. The length bytes must match: the first record has
    // 7 + 3 + 3 + 7 = 20 bytes, 0x14. The longer type in the second makes 0x18, the longer value
    // in the third 0x19.
    const std::string records[] = {
        // id 0xFF000000, answered, a text's type, the text "abc"
        Bytes({0x30, 0x14, 0x02, 0x05, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF, 0x02, 0x01, SEC_TYPE_String,
               0x04, 0x05, 0x0C, 0x03, 'a',  'b',  'c'}),
        // the same with the in-process type
        Bytes({0x30, 0x18, 0x02, 0x05, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF, 0x02,
               0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x05, 0x0C, 0x03, 'a',  'b',  'c'}),
        // an octet string's type with eight bytes that could be an address
        Bytes({0x30, 0x19, 0x02, 0x05, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x01, 0xFF, 0x02, 0x01, SEC_TYPE_OctetString,
               0x04, 0x0A, 0x04, 0x08, 1,    2,    3,    4,    5,    6,    7,    8}),
    };
    for (const std::string& record : records) {
        // Wraps the record as a list of one. A single length byte is enough because each record is
        // shorter than 128 bytes.
        std::string chain = Bytes({0x30, static_cast<unsigned>(record.size())}) + record;
        // Sent as raw bytes because the proxy would refuse such a list, so only the service's own
        // check is at work here.
        s.Send(Word(PSE_getOwnCertificate) + Word(chain.size()) + chain);
        EXPECT_FALSE(pointer) << Hex(record);
    }
}

}  // namespace
}  // namespace ZELK::PSESVC::test
