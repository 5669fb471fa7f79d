// SIGHUP, which operators send to make a server reopen its log files. Our
// servers write their logs to stderr only, so there is nothing to reopen: the
// signal is logged and the server goes on, instead of the default action,
// which would end it.
#pragma once

#include <string>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

namespace orvan::internal {

// Thread contract: created and destroyed on the thread that runs `io`, before
// it runs (a SIGHUP before then still ends the process).
class HangupLogger {
 public:
  HangupLogger(asio::io_context& io, std::string toolName);
  HangupLogger(const HangupLogger&) = delete;
  HangupLogger& operator=(const HangupLogger&) = delete;

 private:
  void wait();

  asio::signal_set signals_;
  std::string toolName_;
};

}  // namespace orvan::internal
