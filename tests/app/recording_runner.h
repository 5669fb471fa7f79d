// A process runner that records the commands and answers from a script.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/process_runner.h"

namespace kestov::test {

class RecordingRunner : public IProcessRunner {
 public:
  // The status for a command line ("systemctl --user start x"); 0 by default.
  std::function<int(const std::string&)> answer;
  // Standard output for a command line; empty by default.
  std::function<std::string(const std::string&)> output;
  // Standard error for a command line run with runKeepingErrors(); empty by default.
  std::function<std::string(const std::string&)> errors;
  std::vector<std::string> commands;

  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    bool) override {
    std::string line = program;
    for (auto& a : args) line += " " + a;
    commands.push_back(line);
    return {answer ? answer(line) : 0, output ? output(line) : std::string(), std::string()};
  }

  ProcessResult runKeepingErrors(const std::string& program, const std::vector<std::string>& args) override {
    ProcessResult result = run(program, args, false);
    result.output.clear();
    std::string line = program;
    for (auto& a : args) line += " " + a;
    if (errors) result.errors = errors(line);
    return result;
  }
};

}  // namespace kestov::test
