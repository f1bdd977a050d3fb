#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zelk_escape.h"
#include "zelk_escape_controls.h"

namespace {

using kestrin::runtime::ControlEscapes;
using kestrin::runtime::EscapeControls;

TEST(EscapeControls, ControlsAndBrokenUtf8ShowAsEscapes)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Jane Doe", "Jane Doe"},
        {"Jane\nDoe", "Jane\\nDoe"},
        {"a\r\tb", "a\\r\\tb"},
        {"\x1B[2Jx", "\\x1B[2Jx"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x7F", "\\x7F"},
        {"M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91", "M\xC3\xBCller \xE2\x82\xAC \xF0\x9F\x94\x91"},
        // C1 controls are valid UTF-8 that terminals still obey.
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"\xC3", "\\xC3"},
        {"\xC3(", "\\xC3("},
        {"\xC0\xAF", "\\xC0\\xAF"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"\xE2\x82", "\\xE2\\x82"},
        // A right-to-left override turns "Ann<RLO>txt.exe" into what reads
        // "Annexe.txt"; zero widths, separators and tags hide.
        {"Ann\xE2\x80\xAEtxt.exe", "Ann\\u202Etxt.exe"},
        {"a\xE2\x80\x8B"
         "b\xC2\xAD"
         "c\xEF\xBB\xBF",
         "a\\u200Bb\\u00ADc\\uFEFF"},
        {"line\xE2\x80\xA8para\xE2\x80\xA9", "line\\u2028para\\u2029"},
        {"tag\xF3\xA0\x80\x81\xF3\xA0\x81\xBF", "tag\\U000E0001\\U000E007F"},
        // Neighbours that show as themselves.
        {"\xE2\x80\xAF\xE2\x81\xA5\xEF\xBF\xBC", "\xE2\x80\xAF\xE2\x81\xA5\xEF\xBF\xBC"},
        {"say \"hi\" a\\b", "say \"hi\" a\\b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZELK_EscapeControls(c.in), c.out) << c.in;
}

TEST(EscapeControls, ChoicesForTextBetweenQuotes)
{
    const ControlEscapes quoted {.backslash = true, .c1AsCodePoint = true, .quote = true};
    EXPECT_EQ(EscapeControls("say \"hi\" a\\b \xC2\x9B \xE2\x80\xAE", quoted), "say \\\"hi\\\" a\\\\b \\u009B \\u202E");
    EXPECT_EQ(EscapeControls("say \"hi\"", {.backslash = true}), "say \"hi\"");
}

// A terminal's line shows no two texts alike: a name decomposed, or with a
// letter of another script among Latin ones, shows its look-alikes escaped;
// a name in one script, composed, shows as it is.
TEST(EscapeControls, LookAlikesShowEscapedOnATerminal)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"alice", "alice"},
        {"\xD0\xB0lice", "\\u0430lice"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"cafe\xCC\x81", "cafe\\u0301"},
        {"M\xC3\xBCller Dvo\xC5\x99\xC3\xA1k", "M\xC3\xBCller Dvo\xC5\x99\xC3\xA1k"},
        {"Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x94\x91", "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x94\x91"},
        {"\xE2\x84\xAA"
         "elvin \xEF\xBD\x81lice \xF0\x9D\x90\x9A",
         "\\u212Aelvin \\uFF41lice \\U0001D41A"},
        {"\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0", "\xD0\x90\xD0\xBD\xD0\xBD\xD0\xB0"},
        {"\xD0\xB8\xCC\x86", "\xD0\xB8\\u0306"},
        {"\xE5\xB1\xB1\xE7\x94\xB0", "\xE5\xB1\xB1\xE7\x94\xB0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kestrin::runtime::TerminalText(c.in), c.out) << c.in;
        EXPECT_EQ(kestrin::runtime::TextInQuotes(c.in), c.out) << c.in;
        // The desktop's rows escape only what hides or moves text.
        EXPECT_EQ(EscapeControls(c.in), c.in) << c.in;
    }
}

std::string Utf8(uint32_t cp)
{
    char bytes[4];
    return std::string(bytes, kestrin::runtime::EncodeUtf8(cp, bytes));
}

std::string Hex(uint32_t cp)
{
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", cp);
    return text;
}

// Python's unicodedata is the peer: every code point whose general category
// it gives as Cf, Zl or Zp shows as "\u202E" ("\U000E0001"), every control
// (Cc) as some escape, every other character as itself, in the desktop's
// choices and in the key-store tool's.
TEST(EscapeControls, EveryCodePointAgreesWithPythonsUnicodeData)
{
    const char* script = "import sys, unicodedata\n"
                         "sys.stdout.write(unicodedata.unidata_version + '\\n')\n"
                         "sys.stdout.write(''.join({'Cf': 'f', 'Zl': 'f', 'Zp': 'f', 'Cc': 'c'}"
                         ".get(unicodedata.category(chr(c)), '.') for c in range(0x110000)))\n";
    FILE* python = popen(("python3 -c \"" + std::string(script) + "\"").c_str(), "r");
    ASSERT_NE(python, nullptr);
    std::string said;
    char buffer[65536];
    while (size_t n = fread(buffer, 1, sizeof buffer, python))
        said.append(buffer, n);
    ASSERT_EQ(pclose(python), 0);
    const size_t newline = said.find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string version = said.substr(0, newline);
    const std::string categories = said.substr(newline + 1);
    ASSERT_EQ(categories.size(), 0x110000u);

    const ControlEscapes tool {.backslash = true, .c1AsCodePoint = true, .quote = true};
    std::vector<std::string> wrong;
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        if (!kestrin::runtime::IsScalarValue(cp))
            continue;
        const std::string in = Utf8(cp);
        char escape[16];
        std::snprintf(escape, sizeof escape, cp <= 0xFFFF ? "\\u%04X" : "\\U%08X", cp);
        for (const ControlEscapes& choices : {ControlEscapes {}, tool}) {
            const std::string out = EscapeControls(in, choices);
            bool right = false;
            if (categories[cp] == 'f')
                right = out == escape;
            else if (categories[cp] == 'c')
                right = out.size() > 1 && out[0] == '\\' && out.find_first_of(in) == std::string::npos;
            else if (choices.backslash && (cp == '\\' || cp == '"'))
                right = out == "\\" + in;
            else
                right = out == in;
            if (!right)
                wrong.push_back(Hex(cp) + " (" + categories[cp] + ") as \"" + out + "\"");
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " code points against Unicode " << version << ", the first "
                               << wrong.front();
}

}  // namespace
