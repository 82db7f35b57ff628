#pragma once
// Questions asked on the console at start-up and by the model removal: a
// yes/no question that answers itself with "no" after 5 seconds, and the
// terminal test that decides whether anyone can answer at all.
//
// Threading: call from one thread at a time. Each unanswered question leaves
// one detached reader thread blocked on standard input; it ends after the
// next input line (which it throws away) or with the process.
#include <optional>
#include <string>
#include <string_view>

namespace qvz::console_prompt {

// True when standard output is a terminal (a person can see the question).
bool stdout_is_terminal();

// True for a trimmed, lower-cased answer of exactly "y" or "yes".
bool is_yes(std::string_view answer);

// Prints `question` and " (y/N，5秒后自动跳过): " on standard output and
// waits at most 5 seconds for a line. False at once (nothing printed) when
// standard output is not a terminal; false on time-out (a line break is
// printed), end of input or any other answer than yes.
bool ask_yes_no(std::string_view question);

// Reads one line from standard input without a time limit; a read error or
// end of input gives the text read so far.
std::string read_line_blocking();

}  // namespace qvz::console_prompt
