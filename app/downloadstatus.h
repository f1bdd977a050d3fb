// The status line of a failed group-list download. The text of
// "USER_POLICY_DOWNLOAD_ERROR" is a format only when its conversions are one
// plain "%s" and then one conversion of an unsigned number ("u", "o", "x" or
// "X", with the flags "#", "0" and "-", a width and a precision of at most two
// digits each; "%%" anywhere); the number is converted as the format writes
// it. Any other text is shown as it stands, followed by the status text and
// the code as `CodeText` writes it.
#pragma once

#include <QString>

namespace kestrin::app {

// A result code as the trace writes it: "0x%08X".
QString CodeText(unsigned int code);
QString DownloadErrorText(const QString& format, const QString& status, unsigned int code);

}  // namespace kestrin::app
