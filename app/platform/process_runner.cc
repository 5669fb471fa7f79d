#include "process_runner.h"

#include "platform/child_spawn.h"

namespace kestov {
namespace {

constexpr size_t kKeptErrorBytes = 64 * 1024;

class ProcessRunnerImpl : public IProcessRunner {
 public:
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    bool captureOutput) override {
    ProcessResult result;
    ChildSpawn spawn;
    spawn.argv.push_back(program);
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    result.status = RunChild(std::move(spawn), captureOutput ? &result.output : nullptr);
    return result;
  }

  ProcessResult runKeepingErrors(const std::string& program, const std::vector<std::string>& args) override {
    ProcessResult result;
    ChildSpawn spawn;
    spawn.argv.push_back(program);
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    result.status = RunChildKeepingErrors(std::move(spawn), &result.errors, kKeptErrorBytes);
    return result;
  }
};

}  // namespace

std::unique_ptr<IProcessRunner> CreateProcessRunner() {
  return std::make_unique<ProcessRunnerImpl>();
}

}  // namespace kestov
