#include "hangup_logger.h"

#include <signal.h>

#include "tool_log.h"

namespace orvan::internal {

HangupLogger::HangupLogger(asio::io_context& io, std::string toolName)
    : signals_(io, SIGHUP), toolName_(std::move(toolName)) {
  wait();
}

void HangupLogger::wait() {
  signals_.async_wait([this](std::error_code ec, int) {
    if (ec) return;
    WriteLogLine(toolName_, "SIGHUP: logs go to stderr, nothing to reopen; going on");
    wait();
  });
}

}  // namespace orvan::internal
