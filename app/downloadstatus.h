// The status line of a failed group-list download. The text of
// "USER_POLICY_DOWNLOAD_ERROR" is a format only when its conversions are one
// "%s" and then one "%u" (with "%%" anywhere); any other text is shown as it
// stands, followed by the status text and code. The code is shown by
// `CodeText`.
#pragma once

#include <QString>

namespace kestrin::app {

// A result code as the trace writes it: "0x%08X". The models keep result codes
// only; an HTTP status reaches the user in the status text.
QString CodeText(unsigned int code);
QString DownloadErrorText(const QString& format, const QString& status, unsigned int code);

}  // namespace kestrin::app
