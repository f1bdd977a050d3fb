// Table "zelk.misc.base.core.1" bound from module "zelkbase": octet strings,
// Base64, cipher sizes, the scrambler and PKCS#12 files checked against the
// OpenSSL tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qev_pkcs12.h"
#include "test_process.h"
#include "zelk_alloc.h"
#include "zelk_base_core.h"
#include "zelk_module.h"

namespace {

API_COMMON* ZELKBASE_CORE_TABLE_VAR = nullptr;
API_COMMON* common_types = nullptr;
API_COMMON* pkcs12 = nullptr;
CLoadAPI dynload_zelk_base_core("zelkbase", ZELKBASE_CORE_API, &ZELKBASE_CORE_TABLE_VAR);
CLoadAPI load_common_types(nullptr, "SEC_COMMONTYPES_1", &common_types);
CLoadAPI load_pkcs12(nullptr, SEC_PKCS12_API, &pkcs12);

// Fixture for the whole table: each test starts the module system, gets a folder of its own for
// the files exchanged with the OpenSSL tool, and undoes both at the end.
class Core : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(S_OK, ZELK_Initialize());
        // Read after ZELK_Initialize, because the variable is null before the table is bound.
        core = ZELK_ApiCast<ZELKBASE_CORE_TABLE>(ZELKBASE_CORE_TABLE_VAR);
        ASSERT_NE(core, nullptr);
        dir = kestrin::testsupport::NewRunFolder("zelkcore-");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        EXPECT_EQ(S_OK, ZELK_Finalize());
    }

    const SEC_TYPE_TABLE* type(unsigned int index) { return SEC_TypeTable(common_types, index); }

    // Runs a shell command in the test folder and returns its exit code, or -1 when it did not
    // exit normally. The parentheses put the whole command under the cd and the redirection; a
    // redirection inside the command still wins, which is how info.txt gets written.
    int run(const std::string& command)
    {
        int rc = std::system(("cd '" + dir + "' && (" + command + ") >/dev/null 2>&1").c_str());
        return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }

    // A missing file reads as no bytes and yields an empty octet string, not an error. EXPECT is
    // used because gtest's ASSERT macros need a function that returns void. The caller frees the
    // result.
    OctetString* file(const std::string& name)
    {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::vector<char> bytes {std::istreambuf_iterator<char>(f), {}};
        OctetString* s = nullptr;
        EXPECT_EQ(0, core->OctetString_CreateByBuffer(bytes.data(), bytes.size(), &s));
        return s;
    }

    void save(const std::string& name, const OctetString* s)
    {
        std::ofstream f(dir + "/" + name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(s->data), static_cast<std::streamsize>(s->length));
    }

    // The table offers no free function, so the bytes and the struct go back through sec_free one
    // by one, without a wipe.
    void freeOctets(OctetString* s)
    {
        if (s) {
            sec_free(s->data);
            sec_free(s);
        }
    }

    // <name>.crt, <name>.key and <name>.p12 (password "x") of a new identity.
    void identity(const std::string& name, const std::string& cn)
    {
        // One chained command: a self-signed certificate with a 2048-bit RSA key, then a PKCS#12
        // file of both. cn ends up inside single quotes, so it must not contain one.
        ASSERT_EQ(0, run("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=" + cn + "' -keyout " + name
                         + ".key -out " + name + ".crt && openssl pkcs12 -export -in " + name + ".crt -inkey " + name
                         + ".key -name '" + cn + "' -passout pass:x -out " + name + ".p12"));
    }

    ZELKBASE_CORE_TABLE* core = nullptr;
    std::string dir;
};

TEST_F(Core, OctetStrings)
{
    OctetString* s = nullptr;
    ASSERT_EQ(0, core->OctetString_Create(3, &s));
    std::memcpy(s->data, "abc", 3);
    core->OctetString_ZeroTerminate(s);
    EXPECT_EQ(3u, s->length);
    // The terminator sits at index 3, just past the counted bytes, in the buffer that was grown to
    // 4.
    EXPECT_EQ(0, s->data[3]);
    core->OctetString_ZeroTerminate(s);  // content ending in 0 after the length is not looked at
    EXPECT_EQ(3u, s->length);
    freeOctets(s);

    const char text[] = "xyz";
    ASSERT_EQ(0, core->OctetString_CreateByRange(text, text, &s));
    EXPECT_EQ(0u, s->length);
    EXPECT_EQ(0, s->data[0]);
    freeOctets(s);
    // A non-null pointer that is no octet string: it shows that a reversed range resets *out
    // instead of leaving it. It is never dereferenced.
    s = reinterpret_cast<OctetString*>(this);
    EXPECT_EQ(-1, core->OctetString_CreateByRange(text + 1, text, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(-1, core->OctetString_Create(1, nullptr));
}

// Tells the two refusals apart: an unknown code and code 0 both give E_INVALIDARG, but only the
// first clears the output.
TEST_F(Core, CipherSizes)
{
    unsigned long size = 99;
    EXPECT_EQ(E_INVALIDARG, core->aux_cipher_blocksize(3, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(S_OK, core->aux_cipher_keysize(12, &size));
    EXPECT_EQ(256u, size);
    EXPECT_EQ(S_OK, core->aux_cipher_blocksize(2, &size));
    EXPECT_EQ(8u, size);
    size = 99;
    EXPECT_EQ(E_INVALIDARG, core->aux_cipher_keysize(0, &size));
    EXPECT_EQ(99u, size);
    EXPECT_EQ(static_cast<int>(getpid()), core->aux_process_get_parent(0, true));
}

TEST_F(Core, Base64RoundTrip)
{
    // 100 bytes in steps of 7, cut to 8 bits, so zero bytes and bytes above 127 are included. The
    // last group of three is incomplete: 34 groups make 136 characters.
    std::string data(100, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    OctetString in {data.size(), reinterpret_cast<unsigned char*>(data.data())};
    OctetString* text = nullptr;
    ASSERT_EQ(S_OK, core->aux_enc_base64(&in, &text));
    std::string encoded(reinterpret_cast<char*>(text->data), text->length);
    // The first line holds 64 characters, which encode 48 bytes, and ends in the CRLF that
    // aux_enc_base64 asks for.
    EXPECT_EQ(encoded.find("\r\n"), 64u);
    OctetString* back = nullptr;
    ASSERT_EQ(S_OK, core->aux_dec_base64(text, &back));
    EXPECT_EQ(data, std::string(reinterpret_cast<char*>(back->data), back->length));
    freeOctets(text);
    freeOctets(back);
    // text is already freed here, but a null input is refused before *out is read.
    EXPECT_EQ(E_INVALIDARG, core->aux_enc_base64(nullptr, &text));
}

TEST_F(Core, ScramblerRoundTripsAndRefusesASecondKey)
{
    // The rows cover the default cipher, for which the caller's 128 bits count, and codes 10, 12
    // and 2, for which the size table sets 128, 256 and 168 bits instead.
    struct Case {
        AlgEnc algorithm;
        AlgMode mode;
    } cases[] = {{6, 0}, {10, 1}, {12, 2}, {2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.algorithm << "/" << c.mode);
        IScrambler* s = nullptr;
        ASSERT_EQ(S_OK, c.algorithm == 6 ? core->GenerateScrambler(128, &s)
                                         : core->GenerateScramblerEx(c.algorithm, c.mode, 128, &s));
        OctetString* scrambled = nullptr;
        ASSERT_EQ(S_OK, s->ScrambleString(L"p\u00e4ssw\u00f6rd", &scrambled));
        // The first two characters as they lie in memory, 4 bytes each with the low byte first.
        // The explicit length keeps the zero bytes in the string.
        const std::string plainStart("p\0\0\0\xe4\0\0\0", 8);
        EXPECT_EQ(std::string::npos,
                  std::string(reinterpret_cast<char*>(scrambled->data), scrambled->length).find(plainStart));
        wchar_t* plain = nullptr;
        ASSERT_EQ(S_OK, s->UnscrambleString(scrambled, &plain));
        EXPECT_STREQ(L"p\u00e4ssw\u00f6rd", plain);
        sec_free(plain);
        freeOctets(scrambled);
        EXPECT_EQ(E_FAIL, s->GenerateKey(128));
        EXPECT_EQ(0, s->Release());
    }
}

TEST_F(Core, ScramblerAnswersAFailedKeyGeneration)
{
    IScrambler* s = reinterpret_cast<IScrambler*>(this);
    // Code 6 has no size of its own, so 0 here and 16385 below reach the key generator as they
    // are. Its error must come back unchanged, and the bogus pointer must be cleared.
    EXPECT_EQ(ZELK_RC(0xA010000B), core->GenerateScrambler(0, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(ZELK_RC(0xA010000B), core->GenerateScramblerEx(6, 0, 16385, &s));
    EXPECT_EQ(nullptr, s);
}

class CorePkcs12 : public Core {
protected:
    struct Opened {
        HRESULT hr;
        KeyPair* pair = nullptr;
        SET_OF_Certificate* certs = nullptr;
    };

    Opened open(OctetString* pfx, const char* password)
    {
        Opened o;
        o.hr = core->aux_open_pkcs12(pfx, password, &o.pair, &o.certs);
        return o;
    }

    void release(Opened& o)
    {
        if (o.pair)
            type(SEC_TYPE_KeyPair)->free(o.pair);
        if (o.certs)
            type(SEC_TYPE_SET_OF_Certificate)->free(o.certs);
    }

    // The common names in list order, so that one comparison checks both which certificates came
    // back and how they are sorted.
    std::vector<std::string> names(const SET_OF_Certificate* certs)
    {
        std::vector<std::string> out;
        for (; certs; certs = certs->next) {
            char* cn = nullptr;
            certs->element->getSubjectCommonName(&cn);
            out.push_back(cn ? cn : "");
            sec_free(cn);
        }
        return out;
    }

    // Goes through DER because the type table's decode is given that form. The caller must call
    // Release on the result.
    Certificate* decode(const std::string& name)
    {
        EXPECT_EQ(0, run("openssl x509 -in " + name + ".crt -outform DER -out " + name + ".der"));
        OctetString* der = file(name + ".der");
        void* cert = nullptr;
        EXPECT_EQ(S_OK, type(SEC_TYPE_Certificate)->decode(der, &cert));
        freeOctets(der);
        return static_cast<Certificate*>(cert);
    }
};

TEST_F(CorePkcs12, BuiltFileOpensWithTheToolAndBackInOrder)
{
    identity("me", "Me");
    identity("ca1", "Issuing CA");
    identity("ca2", "Root CA");
    OctetString* pfx = file("me.p12");
    Opened mine = open(pfx, "x");
    freeOctets(pfx);
    ASSERT_EQ(S_OK, mine.hr);
    ASSERT_NE(mine.pair->publicKey, nullptr);
    ASSERT_NE(mine.pair->privateKey, nullptr);
    EXPECT_EQ(names(mine.certs), (std::vector<std::string> {"Me"}));

    // The nodes live on the stack and are declared from last to first, as each one points to the
    // next. The head borrows the certificate that mine owns, so only the other two get a Release
    // of their own later.
    SET_OF_Certificate third {decode("ca2"), nullptr};
    SET_OF_Certificate second {decode("ca1"), &third};
    SET_OF_Certificate chain {mine.certs->element, &second};
    OctetString* built = nullptr;
    ASSERT_EQ(S_OK, core->aux_create_pkcs12("QEV Kestrin Me", mine.pair, &chain, "one-time", &built));
    save("built.p12", built);
    // The -legacy flag makes the tool load the algorithms it keeps out of its default set, among
    // them the RC4 that protects the certificate bags.
    EXPECT_EQ(0, run("openssl pkcs12 -info -legacy -noout -passin pass:one-time -in built.p12"));
    EXPECT_NE(0, run("openssl pkcs12 -info -legacy -noout -passin pass:wrong -in built.p12"));
    // The inner redirection sends the tool's -info lines to a file of their own. -nodes writes the
    // key unencrypted, which the check for BEGIN PRIVATE KEY relies on.
    ASSERT_EQ(0, run("openssl pkcs12 -info -legacy -nodes -passin pass:one-time -in built.p12 -out dump.txt "
                     "2> info.txt"));
    auto contents = [&](const char* name) {
        OctetString* bytes = file(name);
        std::string text(reinterpret_cast<char*>(bytes->data), bytes->length);
        freeOctets(bytes);
        return text;
    };
    auto count = [](const std::string& text, const std::string& piece) {
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    };
    std::string text = contents("dump.txt");
    EXPECT_EQ(2u, count(text, "friendlyName: QEV Kestrin Me"));
    EXPECT_EQ(1u, count(text, "friendlyName: Issuing CA"));
    EXPECT_EQ(1u, count(text, "friendlyName: Root CA"));
    // The key and the first certificate share the local key id "01"; the chain has none.
    EXPECT_EQ(2u, count(text, "localKeyID: 30 31 \n"));
    // The same count without the value shows that no bag has a different identifier.
    EXPECT_EQ(2u, count(text, "localKeyID:"));
    EXPECT_NE(std::string::npos, text.find("BEGIN PRIVATE KEY"));
    std::string info = contents("info.txt");
    // These lines name the MAC, key and certificate algorithms that BuildSafe sets, each with
    // kIterations rounds.
    EXPECT_NE(std::string::npos, info.find("MAC: sha1, Iteration 2048"));
    EXPECT_NE(std::string::npos, info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"));
    EXPECT_NE(std::string::npos, info.find("PKCS7 Encrypted data: pbeWithSHA1And128BitRC4, Iteration 2048"));

    Opened back = open(built, "one-time");
    ASSERT_EQ(S_OK, back.hr);
    // The paired certificate leads and is not repeated, and the chain keeps its order in the file.
    EXPECT_EQ(names(back.certs), (std::vector<std::string> {"Me", "Issuing CA", "Root CA"}));
    EXPECT_EQ(0, type(SEC_TYPE_KeyInfo)->compare(back.pair->privateKey, mine.pair->privateKey));
    EXPECT_EQ(0, type(SEC_TYPE_KeyInfo)->compare(back.pair->publicKey, mine.pair->publicKey));
    release(back);

    Opened wrong = open(built, "wrong");
    EXPECT_EQ(E_FAIL, wrong.hr);
    EXPECT_EQ(nullptr, wrong.pair);
    EXPECT_EQ(nullptr, wrong.certs);
    freeOctets(built);
    second.element->Release();
    third.element->Release();
    release(mine);

    EXPECT_EQ(E_INVALIDARG, core->aux_create_pkcs12(nullptr, nullptr, nullptr, nullptr, &built));
    EXPECT_EQ(E_INVALIDARG, core->aux_open_pkcs12(nullptr, "x", &back.pair, &back.certs));
}

TEST_F(CorePkcs12, FilesOfTheToolWithDefaultAndLegacyAlgorithmsOpen)
{
    identity("me", "Me");
    // The empty entry leaves the algorithms to the tool, so parse has to cope with both families.
    for (const char* flags : {"-legacy", ""}) {
        ASSERT_EQ(0, run(std::string("openssl pkcs12 -export ") + flags
                         + " -in me.crt -inkey me.key -passout pass:pw -out tool.p12"));
        OctetString* pfx = file("tool.p12");
        Opened o = open(pfx, "pw");
        freeOctets(pfx);
        ASSERT_EQ(S_OK, o.hr) << flags;
        EXPECT_EQ(names(o.certs), (std::vector<std::string> {"Me"}));
        // Only a matched pair has a public half, so this shows that the local key identifiers
        // written by the tool led ChooseKey to the certificate.
        EXPECT_NE(nullptr, o.pair->publicKey);
        release(o);
    }
    // A file of certificates alone has no key to hand out.
    ASSERT_EQ(0, run("openssl pkcs12 -export -nokeys -in me.crt -passout pass:pw -out certs.p12"));
    OctetString* pfx = file("certs.p12");
    Opened none = open(pfx, "pw");
    freeOctets(pfx);
    EXPECT_EQ(E_FAIL, none.hr);
    EXPECT_EQ(nullptr, none.pair);
    EXPECT_EQ(nullptr, none.certs);
}

// A file with a second key bag: the key is paired with its own certificate by
// local key identifier and checked against it, whatever bag comes last.
TEST_F(CorePkcs12, SeveralKeyBagsPairEachKeyWithItsOwnCertificate)
{
    identity("a", "Alice");
    identity("b", "Bob");
    auto* table = ZELK_ApiCast<SEC_PKCS12_TABLE>(pkcs12);
    const API_COMMON* p12types = table->types();
    auto parse = [&](const char* name) {
        OctetString* pfx = file(name);
        SET_OF_P12_Bag* bags = nullptr;
        int verified = 0;
        EXPECT_EQ(S_OK, table->parse(pfx, "x", &bags, &verified));
        freeOctets(pfx);
        return bags;  // certificate bag, then key bag, both with their own key id
    };
    SET_OF_P12_Bag* a = parse("a.p12");
    SET_OF_P12_Bag* b = parse("b.p12");
    // Encodes the bags in the given order without taking them over: they still belong to a and b.
    // At most 8 fit into nodes.
    auto build = [&](std::vector<P12_Bag*> order, const char* out) {
        void* safeValue = nullptr;
        ASSERT_EQ(S_OK, SEC_TypeTable(p12types, SEC_TYPE_P12_Safe)->new_node(&safeValue));
        auto* safe = static_cast<P12_Safe*>(safeValue);
        safe->version = 3;
        safe->iterations = 2048;
        auto* ids = static_cast<const SEC_OBJID_TYPE_TABLE*>(type(SEC_TYPE_ObjId));
        ids->from_text("SHA-1", &safe->macDigest);
        ids->from_text("pbeWithSHA1And128BitRC4", &safe->certificateEncryption);
        ids->from_text("pbeWithSHA1And3-KeyTripleDES-CBC", &safe->keyEncryption);
        SET_OF_P12_Bag* nodes[8] = {};
        for (size_t i = 0; i < order.size(); ++i) {
            nodes[i] = static_cast<SET_OF_P12_Bag*>(std::calloc(1, sizeof(SET_OF_P12_Bag)));
            nodes[i]->element = order[i];
            if (i > 0)
                nodes[i - 1]->next = nodes[i];
        }
        safe->bags = nodes[0];
        OctetString* encoded = nullptr;
        ASSERT_EQ(S_OK, table->encode(safe, "x", &encoded));
        save(out, encoded);
        freeOctets(encoded);
        for (size_t i = 0; i < order.size(); ++i)
            std::free(nodes[i]);
        // Detached before the safe is freed, or its type table would free bags that a and b still
        // own.
        safe->bags = nullptr;
        SEC_TypeTable(p12types, SEC_TYPE_P12_Safe)->free(safe);
    };
    P12_Bag* certA = a->element;
    P12_Bag* keyA = a->next->element;
    P12_Bag* keyB = b->next->element;
    OctetString* idB = keyB->localKeyId;

    // Alice's key, then Bob's key without an identifier, then Alice's certificate.
    keyB->localKeyId = nullptr;
    // ChooseKey stops at the first bag here: its identifier matches and the key check passes, so
    // Bob's key is not looked at.
    build({keyA, keyB, certA}, "two.p12");
    // Bob's key claims Alice's identifier; Alice's key follows.
    keyB->localKeyId = keyA->localKeyId;
    // Here the identifier matches for Bob's key but key_pair_check refuses it, so the search moves
    // on to the second bag.
    build({keyB, keyA, certA}, "claim.p12");
    // Only Bob's key, claiming Alice's certificate: no pair, the key alone.
    build({keyB, certA}, "lone.p12");
    // Until here keyB borrowed the identifier of keyA; left that way, freeing a and b would free
    // it twice and lose idB.
    keyB->localKeyId = idB;

    OctetString* pfx = file("a.p12");
    Opened alice = open(pfx, "x");
    freeOctets(pfx);
    ASSERT_EQ(S_OK, alice.hr);
    for (const char* name : {"two.p12", "claim.p12"}) {
        pfx = file(name);
        Opened o = open(pfx, "x");
        freeOctets(pfx);
        ASSERT_EQ(S_OK, o.hr) << name;
        EXPECT_EQ(0, type(SEC_TYPE_KeyPair)->compare(o.pair, alice.pair)) << name;
        EXPECT_EQ(names(o.certs), (std::vector<std::string> {"Alice"}));
        release(o);
    }
    pfx = file("lone.p12");
    Opened lone = open(pfx, "x");
    freeOctets(pfx);
    ASSERT_EQ(S_OK, lone.hr);
    EXPECT_EQ(nullptr, lone.pair->publicKey);
    // A key that differs from Alice's must be Bob's, handed out as the first key bag of the file.
    EXPECT_NE(0, type(SEC_TYPE_KeyInfo)->compare(lone.pair->privateKey, alice.pair->privateKey));
    EXPECT_EQ(names(lone.certs), (std::vector<std::string> {"Alice"}));
    release(lone);
    release(alice);
    SEC_TypeTable(p12types, SEC_TYPE_SET_OF_P12_Bag)->free(a);
    SEC_TypeTable(p12types, SEC_TYPE_SET_OF_P12_Bag)->free(b);
}

}  // namespace
