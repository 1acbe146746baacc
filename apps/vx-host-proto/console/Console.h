#pragma once
// The operator's console: one line per event on standard output, and "aviso:" lines on standard
// error. Standard output is line-buffered even into a pipe or a file, because the tray app and the
// tests read it as it comes; a line is written in one piece, so lines from different threads
// never mix.

#include <string_view>

namespace vx::Console {

/// Line-buffers standard output; called once, before anything prints.
void setUp();

/// `text` and a line break on standard output; nothing once `last` has been written.
void line(std::string_view text);

/// Writes `text` as the console's last line: a thread still at work when the process ends (a
/// banner, a pairing notice) would otherwise print after the farewell.
void last(std::string_view text);

/// "aviso: " + `text` on standard error.
void warning(std::string_view text);

} // namespace vx::Console
