// The one check for a value that root writes into a line-based file (connection keyfiles,
// Kerberos and directory configuration, host names, job files and their records): such a value
// must stay one value on one line whatever the file's reader does with escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ravaviza::linetext {

// Whether text is valid UTF-8 free of control characters: no C0 control (tab and line breaks
// included), no DEL, no C1 control and no Unicode line or paragraph separator. Empty text passes.
bool lineSafe(std::string_view text);

// text as one line of a log: every character lineSafe refuses written as an escape ("\n", "\r",
// "\t", "\xNN" for other C0 and C1 controls, DEL and bytes that are not UTF-8, "\u2028"), so
// that text from a user or a server can never start a line of its own.
std::string shown(std::string_view text);

// text cut to at most maxBytes at the start of a character, followed by how much was left out
// (" ... [N bytes cut]"); text that fits is returned whole. A log line from anywhere stays a
// line a reader can take in, and a line of megabytes never reaches root's disk or memory again.
std::string clipped(std::string_view text, size_t maxBytes);

// The lines of a text file without their line feeds; a last line without one counts too.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace ravaviza::linetext
