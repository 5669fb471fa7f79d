#include "support/shaped_link.h"

#include "support/run_command.h"

namespace orvan::test {
namespace {

// The queue holds up to this much delay before tbf drops.
constexpr int kQueueLatencyMs = 400;
// The namespace's loopback gets an Ethernet MTU, so tbf's bucket can be
// as small as a real link's: a bucket of a 64 KB loopback frame (a quarter
// second at 2 Mbit/s) lets a whole train of video packets through at once
// after a pause, and a train then shows the hosts' timing, not the link.
constexpr int kLoopbackMtu = 1500;
// Four full frames: about 24 ms at 2 Mbit/s.
constexpr int kBurstBytes = 6000;

}  // namespace

bool ShapeLoopback(int rateKbit, std::string* error) {
  std::string out;
  // Larger datagrams are fragmented and TCP segments to the MTU, so no
  // packet outgrows the bucket.
  if (const int code = RunCommand("ip link set dev lo mtu " + std::to_string(kLoopbackMtu) + " 2>&1", out);
      code != 0) {
    if (error) *error = "ip link exited with " + std::to_string(code) + ": " + out;
    return false;
  }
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
