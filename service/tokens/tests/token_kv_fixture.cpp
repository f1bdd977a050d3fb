/*
 * Prepares the enrolment tests of the profile token: openssl's files become the bytes of a
 * scripted identity, and a token is set up over a double. SetUp gives the test a data home and an
 * empty script; the test then writes its policy, calls Make and logs in with dialogs from
 * NewDialog. The fixture owns the token, the double and the dialogs it hands out, and TearDown
 * releases them. The log counters and Text let a test compare what the user was shown.
 */
#include "token_kv_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "zelk_class.h"
#include "zelk_resloader.h"

namespace kestrin::tokens::test {

using ZELK::PSESVC::CToken;
using ZELK::PSESVC::CToken_KV;
using ZELK::PSESVC::ICredUI;

namespace {

std::vector<unsigned char> Bytes(const std::string& text)
{
    return std::vector<unsigned char>(text.begin(), text.end());
}

}  // namespace

std::vector<unsigned char> Pkcs8(const std::string& name)
{
    const std::string path = TokenPki::Get().Path(name + ".p8");
    Shell("openssl pkcs8 -topk8 -nocrypt -in " + TokenPki::Get().Path(name + ".key") + " -outform DER -out " + path);
    return Bytes(ReadFile(path));
}

std::vector<unsigned char> CertDer(const std::string& name)
{
    return Bytes(ReadFile(TokenPki::Get().Path(name + ".der")));
}

std::vector<unsigned char> CertSet(const std::vector<std::string>& names)
{
    // DER orders the members of a SET OF by their encodings.
    std::vector<std::vector<unsigned char>> members;
    for (const std::string& name : names)
        members.push_back(CertDer(name));
    std::sort(members.begin(), members.end());
    std::vector<unsigned char> content;
    for (const std::vector<unsigned char>& der : members)
        content.insert(content.end(), der.begin(), der.end());
    // Writes the SET tag and the shortest DER length: one byte below 128, 0x81 and one byte up to
    // 255, otherwise 0x82 and two bytes with the high one first, which reaches 65535. Content of
    // 1500 bytes (0x05DC) starts with 31 82 05 DC.
    std::vector<unsigned char> set {0x31};
    if (content.size() < 0x80) {
        set.push_back(static_cast<unsigned char>(content.size()));
    } else if (content.size() < 0x100) {
        set.push_back(0x81);
        set.push_back(static_cast<unsigned char>(content.size()));
    } else {
        set.push_back(0x82);
        set.push_back(static_cast<unsigned char>(content.size() >> 8));
        set.push_back(static_cast<unsigned char>(content.size()));
    }
    set.insert(set.end(), content.begin(), content.end());
    return set;
}

void TokenKVLoginTest::SetUp()
{
    TokenTest::SetUp();
    // The data home, as the service's start leaves it: an enrolment makes
    // only the key store's own folder in it.
    ASSERT_TRUE(mkdir((m_config + "/data").c_str(), 0700) == 0 || errno == EEXIST);
    setenv("XDG_DATA_HOME", (m_config + "/data").c_str(), 1);
    KVScript::Reset();
}

void TokenKVLoginTest::TearDown()
{
    // Drops the script first, because its callbacks may refer to the token and to locals of the
    // finished test.
    KVScript::Reset();
    for (ICredUI* dialog : m_dialogs)
        dialog->Release();
    m_dialogs.clear();
    // The token goes before the double it was initialised with.
    if (m_token != nullptr)
        static_cast<CToken*>(m_token)->Release();
    m_token = nullptr;
    if (m_double != nullptr)
        m_double->Release();
    m_double = nullptr;
    TokenTest::TearDown();
}

void TokenKVLoginTest::Policy(const std::string& entries)
{
    // The number grows across all tests of the process, so the wait cannot be satisfied by
    // preferences written earlier. The third call writes round 3 and returns after the policy
    // store reads 3.
    static uint32_t s_round = 0;
    ++s_round;
    WritePlist("{" + entries + ", 'written': {'round': " + std::to_string(s_round) + "}}");
    WaitForPolicy("written", "round", s_round);
}

// Meant for one call per test, since m_token and m_double hold a single reference each. The result
// is borrowed from the fixture.
CToken_KV* TokenKVLoginTest::Make(const std::string& profile)
{
    const std::string reader = "toksw:mem://kestrin/" + profile;
    CToken* token = nullptr;
    EXPECT_EQ(CToken_KV::New(reader.c_str(), &token), S_OK);
    if (token == nullptr)
        return nullptr;
    m_token = static_cast<CToken_KV*>(token);
    m_double = NewToken(reader, {});
    EXPECT_EQ(m_token->Init(m_double, nullptr, reader.c_str()), S_OK);
    return m_token;
}

ICredUI* TokenKVLoginTest::NewDialog()
{
    ICredUI* dialog = nullptr;
    EXPECT_EQ(ZELK_CreateObject("zelkgui", "zelk.dlgcred", IID_ICredUI, reinterpret_cast<void**>(&dialog)), S_OK);
    // The list keeps the reference, so a caller passes the dialog on without releasing it.
    if (dialog != nullptr)
        m_dialogs.push_back(dialog);
    return dialog;
}

std::string TokenKVLoginTest::Text(const char* key)
{
    IResourceManager* texts = nullptr;
    if (FAILED(GetResourceManager(L"zelkgui", &texts)) || texts == nullptr)
        return "";
    std::string out;
    // Characters from 128 up become '?', and a key without text gives "".
    for (const wchar_t* p = texts->GetW(key); p != nullptr && *p != 0; ++p)
        out += static_cast<char>(*p < 128 ? *p : '?');
    texts->Release();
    return out;
}

size_t TokenKVLoginTest::Logged(const std::string& entry)
{
    size_t count = 0;
    for (const std::string& line : service::test::Dialogs::Log())
        count += line == entry ? 1 : 0;
    return count;
}

size_t TokenKVLoginTest::LoggedStarting(const std::string& prefix)
{
    size_t count = 0;
    // Searching backwards from position 0 can match at the very start of the line and nowhere
    // else.
    for (const std::string& line : service::test::Dialogs::Log())
        count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
}

void TokenKVLoginTest::UserIdentity()
{
    // "ca" is handed over twice, as the chain and as the root certificate.
    KVScript::Identity(Pkcs8("user"), CertDer("user"), CertSet({"ca"}), CertDer("ca"));
}

}  // namespace kestrin::tokens::test
