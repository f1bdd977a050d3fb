#include <gtest/gtest.h>

#include <string>

#include "zelk_escape.h"

namespace {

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
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZELK_EscapeControls(c.in), c.out) << c.in;
}

}  // namespace
