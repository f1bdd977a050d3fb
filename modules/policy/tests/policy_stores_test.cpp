// The memory store and the INI store through their classes.
#include <sys/stat.h>

#include <filesystem>

#include "policy_fixture.h"

using namespace kestrin::policy::test;

namespace {

// Gives the string that Text() returns for a read that failed with this code.
std::string Fail(int hr)
{
    return "<fail:" + std::to_string(hr) + ">";
}

// The result only points at the given bytes and does not own them, so it must not go to
// FreeOctets. The length is passed separately because the data may contain zero bytes.
OctetString Bytes(const char* data, size_t length)
{
    return OctetString {length, reinterpret_cast<unsigned char*>(const_cast<char*>(data))};
}

}  // namespace

TEST_F(PolicyTable, MemoryStoreHoldsOneKindPerName)
{
    Policy memory;
    ASSERT_EQ(ZELK_PolOpenType("/", "zelk.policy.mem", &memory), S_OK);
    EXPECT_STREQ(memory->GetPath(), "/");
    EXPECT_EQ(memory->SetDWORD("Level", 5), S_OK);
    EXPECT_EQ(memory->GetDWORD("level"), 5u);
    EXPECT_TRUE(memory->IsConfigured("LEVEL"));
    // A number is no text: the read fails rather than succeeding with nothing.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(memory->GetString("Level", &text), E_FAIL);
    EXPECT_EQ(text, nullptr);
    OctetString* bytes = nullptr;
    EXPECT_EQ(memory->GetBinary("Level", &bytes), E_FAIL);
    EXPECT_EQ(bytes, nullptr);

    // Text stored under the same name displaces the number, after which GetDWORD falls back to 0.
    EXPECT_EQ(memory->SetString("Level", "x"), S_OK);
    EXPECT_EQ(memory->GetDWORD("Level"), 0u);
    EXPECT_EQ(Text(memory.get(), "Level"), "x");

    OctetString in = Bytes("\x00\x01\xff", 3);
    EXPECT_EQ(memory->SetBinary("Blob", &in), S_OK);
    // The buffer returned by GetBinary belongs to the caller, who releases it with FreeOctets.
    ASSERT_EQ(memory->GetBinary("blob", &bytes), S_OK);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->length), std::string("\x00\x01\xff", 3));
    FreeOctets(bytes);
    EXPECT_EQ(Text(memory.get(), "Blob"), Fail(E_FAIL));
    EXPECT_EQ(Text(memory.get(), "missing"), Fail(E_FAIL));

    char name[8];
    Policy out;
    // This store is flat: listing, opening and deleting sub-keys are not implemented, and neither
    // are change callbacks.
    EXPECT_EQ(memory->EnumSubKey(0, name, sizeof name), E_NOTIMPL);
    EXPECT_EQ(memory->OpenSubKey(0, &out), E_NOTIMPL);
    EXPECT_EQ(memory->OpenChild("x", 0, &out), E_NOTIMPL);
    EXPECT_EQ(memory->DeleteSubkey("Level"), E_NOTIMPL);
    EXPECT_EQ(memory->RegisterCallback(nullptr), E_NOTIMPL);
    EXPECT_TRUE(memory->IsChangeable("Level"));
    EXPECT_FALSE(memory->IsFromPolicy("Level"));
}

// Open() writes the INI text first and then binds m_ini to it, because SetConfigPath fails for a
// file that does not exist. An ASSERT inside Open() ends only Open(), not the test that called it.
class IniStore : public PolicyTable {
protected:
    // Released while the module is still loaded.
    void TearDown() override
    {
        m_ini.reset();
        PolicyTable::TearDown();
    }
    void Open(const std::string& content, const char* path = "common")
    {
        WriteFile(m_file, content);
        ASSERT_EQ(ZELK_PolOpenType(path, "zelk.policy.file.nodefault", &m_ini), S_OK);
        ASSERT_EQ(m_ini->SetConfigPath(m_file.c_str()), S_OK);
    }
    // m_home belongs to the base class, which is constructed before this member, so it can be used
    // in the initialiser.
    std::string m_file = m_home / "policy.ini";
    Policy m_ini;
};

TEST_F(IniStore, ReadsValuesOfTheBoundSection)
{
    // The section matches "common" in spite of its case and indentation, and the TrustDB of
    // [Other] is not picked up.
    Open("; settings\n[Other]\nTrustDB = no\n  [Common]\n  TrustDB  =   keychain:\nYes=yes\nNo = Nein\n"
         "Num = 12abc\nQuoted = \"a b\"\nEmpty =   \n# comment\nbroken line\n");
    EXPECT_EQ(Text(m_ini.get(), "trustdb"), "keychain:");
    EXPECT_EQ(Text(m_ini.get(), "Quoted"), "a b");
    // "yes" reads as 1, "Nein" as 0, and "12abc" as 12 from its leading digits.
    EXPECT_EQ(m_ini->GetDWORD("Yes"), 1u);
    EXPECT_EQ(m_ini->GetDWORD("No"), 0u);
    EXPECT_EQ(m_ini->GetDWORD("Num"), 12u);
    // A name with nothing but blanks after the equals sign counts as not configured, and reading
    // it fails as for a missing one.
    EXPECT_FALSE(m_ini->IsConfigured("Empty"));
    EXPECT_EQ(Text(m_ini.get(), "Empty"), Fail(E_FAIL));
    EXPECT_FALSE(m_ini->IsConfigured("Missing"));
    EXPECT_STREQ(m_ini->GetPath(), "common");
}

TEST_F(IniStore, BinaryReadsFailWithoutABufferWhenMissingOrUndecodable)
{
    // "AAH/" stands for the 6-bit groups 0, 0, 7 and 63, which make up the bytes 00 01 ff. The
    // asterisk in "not*base64" is outside the Base64 alphabet.
    Open("[common]\nGood = AAH/\nBad = not*base64\n");
    OctetString* bytes = nullptr;
    ASSERT_EQ(m_ini->GetBinary("Good", &bytes), S_OK);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes->data), bytes->length), std::string("\x00\x01\xff", 3));
    FreeOctets(bytes);
    for (const char* name : {"Bad", "Missing"}) {
        // Set to a dummy again in each pass, so that each failing read has to clear it itself.
        bytes = reinterpret_cast<OctetString*>(1);
        EXPECT_EQ(m_ini->GetBinary(name, &bytes), E_FAIL) << name;
        EXPECT_EQ(bytes, nullptr) << name;
    }
    EXPECT_EQ(m_ini->GetBinary("Good", nullptr), E_POINTER);

    OctetString in = Bytes("\xfa\xfb", 2);
    ASSERT_EQ(m_ini->SetBinary("Bad", &in), S_OK);
    // The bytes fa fb encode to "+vs=", with one padding character for the missing third byte. The
    // blanks around the equals sign stay as they were.
    EXPECT_NE(ReadFile(m_file).find("Bad = +vs=\r\n"), std::string::npos);
}

TEST_F(IniStore, WritesReplaceValuesAtomicallyAndReportFailures)
{
    // The new text is shorter than the old, so leftovers of the old value would show. The two
    // lines differ in their blanks around the equals sign, and both styles must survive, as must
    // the spelling "Level" when it is written as "level".
    Open("[common]\nTrustDB = a-rather-long-value\nLevel=1\n");
    EXPECT_EQ(m_ini->SetString("TrustDB", "short"), S_OK);
    EXPECT_EQ(m_ini->SetDWORD("level", 42), S_OK);
    // The file's line breaks become CR LF; its last one ends its last line.
    EXPECT_EQ(ReadFile(m_file), "[common]\r\nTrustDB = short\r\nLevel=42\r\n");
    EXPECT_EQ(m_ini->GetDWORD("Level"), 42u);
    // Numbers are written as their 32 bits taken signed, and read back whole.
    for (unsigned number : {4294967295u, 2147483648u, 2147483647u, 0u}) {
        EXPECT_EQ(m_ini->SetDWORD("Level", number), S_OK);
        EXPECT_NE(ReadFile(m_file).find("Level=" + std::to_string(static_cast<int32_t>(number)) + "\r\n"),
                  std::string::npos);
        EXPECT_EQ(m_ini->GetDWORD("Level"), number);
    }
    EXPECT_EQ(m_ini->SetDWORD("Level", 42), S_OK);

    std::string before = ReadFile(m_file);
    // This store replaces entries that exist but adds none, so an unknown name fails and the file
    // stays the same.
    EXPECT_EQ(m_ini->SetString("NotThere", "x"), E_FAIL);
    EXPECT_EQ(ReadFile(m_file), before);
    // An entry takes up one line, so text with a line break is refused before the file is touched.
    EXPECT_EQ(m_ini->SetString("Level", "two\nlines"), E_INVALIDARG);
    EXPECT_EQ(ReadFile(m_file), before);

    // The folder is gone: the write cannot reach the disk and says so.
    std::string gone = m_home / "gone";
    mkdir(gone.c_str(), 0700);
    std::string moved = gone + "/policy.ini";
    WriteFile(moved, "[common]\nLevel=1\n");
    Policy other;
    ASSERT_EQ(ZELK_PolOpenType("common", "zelk.policy.file.nodefault", &other), S_OK);
    ASSERT_EQ(other->SetConfigPath(moved.c_str()), S_OK);
    // Removed only after SetConfigPath has succeeded, so that the failure comes from the write and
    // not from binding the file.
    std::filesystem::remove_all(gone);
    EXPECT_LT(other->SetDWORD("Level", 2), 0);
    // A store without a file reads nothing.
    Policy none;
    ASSERT_EQ(ZELK_PolOpenType("common", "zelk.policy.file.nodefault", &none), S_OK);
    EXPECT_EQ(none->SetConfigPath(moved.c_str()), E_FAIL);
    EXPECT_FALSE(none->IsConfigured("Level"));
}

// Each store reads the file and writes it back whole: saved again and again,
// by one store after another (as by one program after another), the file
// stays as the first save left it, whatever ended its last line.
TEST_F(IniStore, SavesOneAfterAnotherLeaveTheFileAsTheFirstLeftIt)
{
    for (const char* content : {"[common]\nLevel=1\n", "[common]\r\nLevel=1", "[common]\nLevel=1\n\n"}) {
        SCOPED_TRACE(content);
        Open(content);
        ASSERT_EQ(m_ini->SetDWORD("Level", 2), S_OK);
        const std::string saved = ReadFile(m_file);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test: the third content has an extra blank line, so more may follow.
        EXPECT_EQ(saved.rfind("[common]\r\nLevel=2\r\n", 0), 0u) << saved;
        for (int n = 0; n < 5; ++n) {
            Policy again;
            ASSERT_EQ(ZELK_PolOpenType("common", "zelk.policy.file.nodefault", &again), S_OK);
            ASSERT_EQ(again->SetConfigPath(m_file.c_str()), S_OK);
            ASSERT_EQ(again->SetDWORD("Level", 2), S_OK);
            // The save before the loop counts as the first, so n = 0 is reported as save 2.
            EXPECT_EQ(ReadFile(m_file), saved) << "save " << n + 2;
        }
        m_ini.reset();
    }
}

TEST_F(IniStore, SubKeysComeFromSectionHeaders)
{
    // From the top level, the first part of each section path is a sub-key, with either separator.
    // The three spellings of "common" merge into one entry under the first, "Common", while
    // "Commonplace" is a different name and stays separate.
    Open("[a\\b]\nx=1\n[Common/CAPI]\nv=2\n[common/GVX/deep]\n[COMMON/capi/other]\n[Commonplace]\n", "/");
    char name[16];
    std::vector<std::string> names;
    for (long i = 0; m_ini->EnumSubKey(i, name, sizeof name) == S_OK; ++i)
        names.emplace_back(name);
    EXPECT_EQ(names, (std::vector<std::string> {"a", "Common", "Commonplace"}));
    // An index past the end fails and empties the buffer, so the previous name does not linger.
    EXPECT_EQ(m_ini->EnumSubKey(3, name, sizeof name), E_FAIL);
    EXPECT_STREQ(name, "");
    // Three bytes hold two characters and the terminator: "Commonplace" is cut to "Co", and the
    // call still reports success.
    char small[3] = {'x', 'x', 'x'};
    EXPECT_EQ(m_ini->EnumSubKey(2, small, sizeof small), S_OK);
    EXPECT_STREQ(small, "Co");
    EXPECT_EQ(m_ini->EnumSubKey(0, nullptr, 4), E_FAIL);

    Policy common;
    ASSERT_EQ(m_ini->OpenSubKey(1, &common), S_OK);
    EXPECT_STREQ(common->GetPath(), "Common");
    // "GVX" is listed although it has no section of its own; the header "[common/GVX/deep]"
    // implies it.
    for (long i = 0; i < 2; ++i) {
        ASSERT_EQ(common->EnumSubKey(i, name, sizeof name), S_OK);
        EXPECT_STREQ(name, i == 0 ? "CAPI" : "GVX");
    }
    Policy capi;
    ASSERT_EQ(common->OpenSubKey(0, &capi), S_OK);
    EXPECT_STREQ(capi->GetPath(), "Common/CAPI");
    EXPECT_EQ(capi->GetDWORD("v"), 2u);
    Policy past;
    EXPECT_EQ(common->OpenSubKey(2, &past), E_FAIL);
    EXPECT_EQ(m_ini->OpenChild("a", 0, &past), E_NOTIMPL);
    EXPECT_EQ(m_ini->DeleteSubkey("a"), E_NOTIMPL);
}
