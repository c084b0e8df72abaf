// The command line of a Windows process: one text that the program splits back into its
// arguments by the C runtime's rules (those of CommandLineToArgvW). Plain code, tested on every
// build.
#pragma once

#include <string>
#include <vector>

namespace zelkaro::platform {

// Joins args with spaces. An argument without blanks or quotes stays as it is; any other (and
// an empty one) is quoted, its quotes escaped with a backslash and the backslashes before a quote
// or before the closing quote doubled.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace zelkaro::platform
