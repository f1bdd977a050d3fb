/*
 * Checks the ini reader and writer from file text to values and back, with the number, quote and
 * base64 helpers used on those values. Reading takes a key path that decides which sub-keys are
 * listed, while lookups always name the full section. Each test that needs files works in its own
 * temporary folder.
 */
#include "ini_file.h"

#include <gtest/gtest.h>

#include "test_util.h"

using namespace kestrin::policy;
using kestrin::policy::test::ReadFile;
using kestrin::policy::test::TempDir;
using kestrin::policy::test::WriteFile;

TEST(IniFile, ReadsSectionsKeysAndSubKeys)
{
    TempDir dir;
    std::string path = dir / "policy.ini";
    WriteFile(path, "[Common]\r\n"
                    "  TrustDB =   keychain:  \r\n"
                    "; comment = no\n"
                    "# hash = no\n"
                    "malformed line\n"
                    "Quoted = \"a b\"\n"
                    "Empty =   \n"
                    "[Common/CAPI]\n"
                    "CAPIFilterValidOnly = yes\n"
                    "[a\\b]\n"
                    "[Common\\GVX\\deep]\n"
                    "[common/capi/x]\n");
    IniFile ini;
    ASSERT_EQ(ini.Read(path, "/"), S_OK);
    // Only the first part of each section name is listed, and once: four sections start with
    // "Common" in some case, yet it appears a single time.
    EXPECT_EQ(ini.SubKeys(), (std::vector<std::string> {"Common", "a"}));
    std::string value;
    ASSERT_TRUE(ini.Find("common", "trustdb", &value));
    // Blanks before the value and the carriage return are dropped, but the two trailing blanks
    // belong to the value.
    EXPECT_EQ(value, "keychain:  ");
    ASSERT_TRUE(ini.Find("Common", "quoted", &value));
    EXPECT_EQ(IniFile::RemoveQuote(value), "a b");
    // A key with nothing after "=" reads as missing, although its line exists and Set can fill it.
    EXPECT_FALSE(ini.Find("Common", "Empty", &value));
    EXPECT_FALSE(ini.Find("Common", "comment", &value));
    EXPECT_FALSE(ini.Find("Common", "CAPIFilterValidOnly", &value));
    ASSERT_TRUE(ini.Find("COMMON/CAPI", "capifiltervalidonly", &value));
    EXPECT_EQ(IniFile::ParseNumber(value), 1u);
    // "/" and "\" differ in a section name.
    EXPECT_FALSE(ini.Find("Common\\CAPI", "CAPIFilterValidOnly", &value));

    IniFile common;
    ASSERT_EQ(common.Read(path, "Common"), S_OK);
    // Below "Common", the section "Common\GVX\deep" gives "GVX", and "common/capi/x" adds nothing
    // because "CAPI" is already listed.
    EXPECT_EQ(common.SubKeys(), (std::vector<std::string> {"CAPI", "GVX"}));
    EXPECT_EQ(ini.Read("", "/"), S_FALSE);
    EXPECT_EQ(ini.Read(dir / "missing.ini", "/"), E_FAIL);
    // The failed read has also emptied the object: the sub-keys of the earlier read are gone.
    EXPECT_TRUE(ini.SubKeys().empty());
}

TEST(IniFile, NumberReadings)
{
    // Words for yes and no are taken in any case, digits are read up to the first other character,
    // and a negative number wraps, so "-1" becomes 4294967295.
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {{"yes", 1},   {"TRUE", 1},   {"ja", 1},  {"Nein", 0},         {"no", 0},
                 {"false", 0}, {"12abc", 12}, {"abc", 0}, {"-1", 0xFFFFFFFFu}, {"4294967295", 0xFFFFFFFFu}};
    for (const Case& c : cases)
        EXPECT_EQ(IniFile::ParseNumber(c.text), c.value) << c.text;
    EXPECT_EQ(IniFile::RemoveQuote("'x'"), "x");
    EXPECT_EQ(IniFile::RemoveQuote("<x>"), "x");
    // Only a matching pair is removed; mixed quotes and a lone quote character stay as they are.
    EXPECT_EQ(IniFile::RemoveQuote("\"x'"), "\"x'");
    EXPECT_EQ(IniFile::RemoveQuote("\""), "\"");
}

TEST(IniFile, WritesReplaceTheFileAndReportFailures)
{
    TempDir dir;
    std::string path = dir / "policy.ini";
    WriteFile(path, "[Common]\nTrustDB = a-long-old-value\nEmpty =\n");
    IniFile ini;
    ASSERT_EQ(ini.Read(path, "/"), S_OK);
    ASSERT_EQ(ini.Set("Common", "TrustDB", "short"), S_OK);
    // The text up to "=" is kept and only the value is replaced, which is why the expected line is
    // "Empty =filled" without a blank.
    ASSERT_EQ(ini.Set("Common", "Empty", "filled"), S_OK);
    ASSERT_EQ(ini.Write(path), S_OK);
    // The last line break ends the last line: no empty line is added.
    EXPECT_EQ(ReadFile(path), "[Common]\r\nTrustDB = short\r\nEmpty =filled\r\n");

    std::string before = ReadFile(path);
    // Set changes existing lines only: an unknown key or section is a failure and adds nothing.
    EXPECT_EQ(ini.Set("Common", "Missing", "x"), E_FAIL);
    EXPECT_EQ(ini.Set("Nowhere", "TrustDB", "x"), E_FAIL);
    // A line break in a value would forge lines or sections.
    EXPECT_EQ(ini.Set("Common", "TrustDB", "x\n[Other]"), E_INVALIDARG);
    EXPECT_EQ(ReadFile(path), before);

    // No temporary file is left behind, and a folder that does not exist is a failure.
    EXPECT_FALSE(kestrin::policy::test::Exists(dir / ".policy.ini.XXXXXX"));
    EXPECT_LT(ini.Write(dir / "no/such/folder/policy.ini"), 0);
}

TEST(IniFile, Base64IsStrict)
{
    std::string bytes;
    // The length is passed because the bytes start with a NUL, which would end a plain C string.
    ASSERT_EQ(Base64Decode(Base64Encode("\x00\x01\xff", 3), &bytes), S_OK);
    EXPECT_EQ(bytes, std::string("\x00\x01\xff", 3));
    ASSERT_EQ(Base64Decode("YQ==", &bytes), S_OK);
    EXPECT_EQ(bytes, "a");
    ASSERT_EQ(Base64Decode("YWI=", &bytes), S_OK);
    EXPECT_EQ(bytes, "ab");
    // Padding must complete a group of four and end the text: "YQ=" is too short, and "YQ==YQ=="
    // goes on after its padding. Blanks, line breaks and empty text are refused too.
    for (const char* bad : {"", "YQ=", "Y===", "Y=Q=", "YQ==YQ==", "Y Q=", "!!!!", "YWJj\n"}) {
        EXPECT_EQ(Base64Decode(bad, &bytes), E_FAIL) << bad;
    }
    EXPECT_EQ(Base64Encode("", 0), "");
}
