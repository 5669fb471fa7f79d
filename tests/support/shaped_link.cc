#include "support/shaped_link.h"

#include "support/run_command.h"

namespace orvan::test {
namespace {

// The queue holds up to this much delay before tbf drops.
constexpr int kQueueLatencyMs = 400;
// One full loopback frame fits a burst, so no datagram is ever too big.
constexpr int kBurstBytes = 66000;

}  // namespace

bool ShapeLoopback(int rateKbit, std::string* error) {
  std::string out;
  const std::string command = "tc qdisc replace dev lo root handle 1: tbf rate " +
                              std::to_string(rateKbit) + "kbit burst " +
                              std::to_string(kBurstBytes) + " latency " +
                              std::to_string(kQueueLatencyMs) + "ms 2>&1";
  const int code = RunCommand(command, out);
  if (code == 0) return true;
  if (error) *error = "tc exited with " + std::to_string(code) + ": " + out;
  return false;
}

bool ClearLoopbackShaping(std::string* error) {
  std::string out;
  RunCommand("tc qdisc del dev lo root 2>/dev/null", out);
  RunCommand("tc qdisc show dev lo", out);
  if (out.find("tbf") == std::string::npos) return true;
  if (error) *error = "shaping still in place: " + out;
  return false;
}

}  // namespace orvan::test
