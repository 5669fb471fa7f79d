// Runs one of our command-line tools as a child process and collects its exit
// code, stdout and stderr, for the tests of tools/.
#pragma once

#include <string>
#include <vector>

namespace orvan::test {

struct ToolRun {
  int exitCode = -1;  // -1 when it did not start or did not exit normally
  std::string out;
  std::string err;
};

struct ToolRunSetup {
  // Folder for the captured output files.
  std::string scratchDir;
  // Standard input; /dev/null unless given.
  std::string stdinPath = "/dev/null";
  // "NAME=value" entries added to this process's environment, and names of
  // variables left out of it.
  std::vector<std::string> addEnvironment;
  std::vector<std::string> removeEnvironment;
};

// `args[0]` is the tool's path.
ToolRun RunTool(const std::vector<std::string>& args, const ToolRunSetup& setup);

}  // namespace orvan::test
