// Runs helper programs (systemctl --user ...) and waits for them. Injectable:
// the host service code takes an IProcessRunner, tests give it a recording one.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace kestov {

struct ProcessResult {
  // The exit status; -1 when the program could not be started or was killed
  // by a signal.
  int status = -1;
  // Standard output, when asked for; standard error goes to the null device.
  std::string output;
  // Standard error, from runKeepingErrors() only.
  std::string errors;
};

class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  // Runs `program` (looked up on PATH when it has no slash) with `args`,
  // blocking the caller until it ends. Never through a shell.
  virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                            bool captureOutput = false) = 0;
  // As run(), keeping the program's standard error (its first 64 KiB) in
  // `errors` and its standard output on the null device, for a failure to
  // say what went wrong.
  virtual ProcessResult runKeepingErrors(const std::string& program, const std::vector<std::string>& args) {
    return run(program, args);
  }
};

std::unique_ptr<IProcessRunner> CreateProcessRunner();

}  // namespace kestov
