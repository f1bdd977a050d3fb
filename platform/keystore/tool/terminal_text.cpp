/*
 * Both functions delegate to one shared escaper, differing only in the quote option.
 */
#include "terminal_text.h"

#include "zelk_escape_controls.h"

namespace kestrin::keystore {

std::string TerminalText(std::string_view text)
{
    return kestrin::runtime::EscapeControls(text, {.backslash = true, .c1AsCodePoint = true});
}

std::string TextInQuotes(std::string_view text)
{
    // Backslashes must be escaped along with quotes, or a backslash ending the text would escape
    // the closing quote.
    return kestrin::runtime::EscapeControls(text, {.backslash = true, .c1AsCodePoint = true, .quote = true});
}

}  // namespace kestrin::keystore
