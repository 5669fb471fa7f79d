#include "session/wiring/session_test_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cstdlib>
#include <vector>

#include "shell/app_log.h"

namespace kestov {
namespace {

constexpr const char* kHooksEnv = "KESTOVVEXI_TEST_HOOKS";
constexpr const char* kFifoEnv = "VEXI_TEST_COMMANDS";

}  // namespace

SessionTestCommands& SessionTestCommands::instance() {
  static SessionTestCommands* commands = new SessionTestCommands();
  return *commands;
}

SessionTestCommands::SessionTestCommands() {
  const char* hooks = std::getenv(kHooksEnv);
  const char* fifo = std::getenv(kFifoEnv);
  if (!hooks || std::string(hooks) != "1" || !fifo || !*fifo) return;
  // Read and write: the FIFO never reports end of file between writers.
  fd_ = ::open(fifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) {
    AppLogf("[test] 打不开命令管道 %s", fifo);
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { readLines(); });
}

void SessionTestCommands::add(const void* owner, std::function<void(const std::string&)> handler) {
  handlers_[owner] = std::move(handler);
}

void SessionTestCommands::remove(const void* owner) { handlers_.erase(owner); }

void SessionTestCommands::readLines() {
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) pending_.append(buffer, static_cast<size_t>(n));
  size_t newline;
  while ((newline = pending_.find('\n')) != std::string::npos) {
    const std::string line = pending_.substr(0, newline);
    pending_.erase(0, newline + 1);
    // A secret a command carries is not logged.
    static const std::string kSecretCommand = "unlock-password ";
    static const std::string kLoginCommand = "account login ";
    if (line.rfind(kSecretCommand, 0) == 0) {
      AppLogf("[test] 命令: unlock-password (%zu 字节)", line.size() - kSecretCommand.size());
    } else if (line.rfind(kLoginCommand, 0) == 0) {
      // "account login EMAIL PASSWORD": the e-mail only.
      const std::string rest = line.substr(kLoginCommand.size());
      AppLogf("[test] 命令: account login %s (密码不记录)", rest.substr(0, rest.find(' ')).c_str());
    } else {
      AppLogf("[test] 命令: %s", line.c_str());
    }
    std::vector<std::function<void(const std::string&)>> handlers;
    for (auto& [owner, handler] : handlers_) handlers.push_back(handler);
    for (auto& handler : handlers) handler(line);
  }
}

}  // namespace kestov
