// Preference files that are there but cannot be read, or are reached through
// what another user can change: nothing more is read from them (what was read
// before stays in use), and the store writes nothing over them until they
// are mended. The program says so once
// at its start, on standard error and, on a desktop, in a box; a file that
// turns so while the program runs is said the same way, and a change of a
// preference that could not be saved for that reason says the same again.
#pragma once

#include <QString>
#include <QStringList>

namespace kestrin::app {

// One line per such file, the system's first: which file, where (its line)
// and whether the settings read from it before stay in use until it is
// mended, or none of its settings are.
QStringList UnreadableSettings();
// The line of the user's file, which every write goes to; empty when it reads.
QString UnreadableUserSettings();
// Each line on standard error, after "KestrinClient: ".
void SayUnreadableSettings(const QStringList& lines);
// GUI thread: the lines in a warning box, an alert of the profile window while
// that shows; the service runs on meanwhile.
void ShowUnreadableSettings(const QStringList& lines);
// The lines of UnreadableSettings that were not said before, kept as said
// from now on; a file mended and refused again is new again. Any thread.
QStringList NewlyUnreadableSettings();
// Any thread, once the settings store signals a change: says the lines of
// NewlyUnreadableSettings on standard error and, where the GUI loop runs,
// in a box, as the start does.
void SayNewlyUnreadableSettings();

}  // namespace kestrin::app
