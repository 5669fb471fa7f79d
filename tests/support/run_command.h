// Runs a shell command as a child process, for tests that drive our tools.
#pragma once

#include <chrono>
#include <string>

namespace orvan::test {

// Single-quotes `s` for the shell.
std::string ShellQuote(const std::string& s);
// A duration as our tools' flags take it: seconds, up to three decimals ("2", "0.25").
std::string SecondsArgument(std::chrono::milliseconds duration);
// Runs `command` through the shell; its stdout goes to `out`. Returns the exit
// code, or -1 when the child did not exit normally.
int RunCommand(const std::string& command, std::string& out);

}  // namespace orvan::test
