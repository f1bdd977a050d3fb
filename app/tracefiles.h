// The trace tab's files: the crypto library's trace switch file and the
// folder of its trace files. No shell is involved anywhere.
#pragma once

#include <string>

namespace kestrin::app {

// The five lines of the switch file, the folder given with "%HOME%" for a
// home prefix.
std::string TraceConfigText(const std::string& folder, const char* home);
// Each of these leaves a file or folder alone that another user can change
// (see SayLeftAlone), and adds the line that says so to `refused`, for the
// trace tab to show.

// Creates the folders (0700, with parents; Kestrin's own folder narrowed to
// 0700) and replaces the file (0600) by a rename; false on failure. A link
// in the file's place is left as it is, and that is said (SayLinkKept, or
// SayLeftAlone where it leads where another user can change the file).
bool WriteTraceConfig(std::string* refused);
// Removes the file; a missing file is no failure; a link is left as above.
void RemoveTraceConfig(std::string* refused);
// Creates the trace folder (0700, with parents; it and Kestrin's state folder
// narrowed to 0700); false on failure.
bool MakeTraceFolder(std::string* refused);
// Unlinks the regular files and links named "*.trc" in the trace folder,
// never following a link nor entering a folder: the number removed.
int DeleteTraceFiles(std::string* refused);

}  // namespace kestrin::app
