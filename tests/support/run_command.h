// Runs a shell command as a child process, for tests that drive our tools.
#pragma once

#include <string>

namespace orvan::test {

// Single-quotes `s` for the shell.
std::string ShellQuote(const std::string& s);
// Runs `command` through the shell; its stdout goes to `out`. Returns the exit
// code, or -1 when the child did not exit normally.
int RunCommand(const std::string& command, std::string& out);

}  // namespace orvan::test
