// One thread's share of the load: its clients' sockets on one epoll set, and
// the steps of a run (connect, join, paced or saturated relaying, drain), each
// run to completion on the calling thread. Latency is measured from the time
// a message was due, not the time it left, so a send that waits behind a
// backlog counts as waiting (no coordinated omission).
// Threads: after setup, every method runs on the worker's one thread.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "load_client.h"
#include "load_connection.h"

namespace orvan::bench {

using LoadClock = std::chrono::steady_clock;

int64_t ToNs(LoadClock::time_point t);

struct PhasePlan {
  enum class Kind {
    kPacedDirect,     // `rate` msg/s from the clients in turn, each to its peer
    kPacedBroadcast,  // `rate` msg/s from the sender clients in turn, to all
    kSaturated,       // `window` messages in flight per client, each echoed back to its sender
  };
  Kind kind = Kind::kPacedDirect;
  LoadClock::time_point start;
  LoadClock::time_point end;
  LoadClock::time_point drainEnd;  // receiving only, for what is still in flight
  double rate = 0;                 // this worker's share, messages per second
  int window = 0;
};

struct PhaseResult {
  long long sent = 0;
  long long received = 0;  // stamped messages received before the end
  long long late = 0;      // received after the end, during the drain
  long long errors = 0;    // ERROR answers
  std::string firstError;
  std::vector<int64_t> latenciesNs;
  // Paced: how late each message left against the time it was due. Large
  // values mean the generator, not the server, held messages back.
  std::vector<int64_t> sendLagNs;
  double cpuSeconds = 0;  // this thread's user + system time over the step
};

class LoadWorker : private ITextSink {
 public:
  LoadWorker();
  ~LoadWorker() override;
  LoadWorker(const LoadWorker&) = delete;
  LoadWorker& operator=(const LoadWorker&) = delete;

  void add(std::unique_ptr<LoadClient> client);
  size_t size() const { return clients_.size(); }

  // Connects every client and completes its upgrade, `maxInFlight` at a time.
  bool connectAll(const sockaddr_in& server, const std::string& path, LoadClock::time_point deadline,
                  int maxInFlight);
  // Sends each client's JOIN and waits for JOIN_OK (and READY with
  // `waitReady`) and, with `peers` > 0, until each client knows that many other
  // members (so no join announcement is still on its way when a phase starts).
  bool joinAll(const std::string& vhost, bool waitReady, int peers, LoadClock::time_point deadline);
  // Reads and discards until `until`.
  bool drain(LoadClock::time_point until);
  // Reads and discards until nothing arrived for `quiet`, or until `deadline`.
  bool drainUntilQuiet(LoadClock::duration quiet, LoadClock::time_point deadline);
  bool runPhase(const PhasePlan& plan, PhaseResult* out);
  // Clients that send in a phase of this kind.
  size_t senderCount(PhasePlan::Kind kind) const;
  void closeAll();

  // What failed in the last step.
  const std::string& error() const { return error_; }
  // Clients whose socket closed, and the close codes seen.
  std::string closedSummary() const;

 private:
  void onText(LoadConnection& connection, std::string_view text) override;
  // Waits up to `timeoutNs` for events and handles them; false when a client failed.
  bool poll(int64_t timeoutNs);
  bool sendStamped(LoadClient& client, const StampedMessage& message, int64_t stampNs);
  void updateInterest(size_t index);
  bool failClient(LoadClient& client);
  double threadCpuSeconds() const;

  int epoll_ = -1;
  std::vector<std::unique_ptr<LoadClient>> clients_;
  std::string error_;
  // The client whose bytes onText is handling, and the phase under way.
  LoadClient* current_ = nullptr;
  const PhasePlan* plan_ = nullptr;
  PhaseResult* result_ = nullptr;
  int64_t phaseStartNs_ = 0;
  int64_t phaseEndNs_ = 0;
  LoadClock::time_point lastText_;
};

}  // namespace orvan::bench
