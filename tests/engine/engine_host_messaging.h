// The engine host's messaging commands and events: input events, user
// messages, cursor updates and binary data between engines, and the records
// the data-channel benchmark reads. Protocol in tests/support/engine_host_process.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/interactive_engine_impl.h"

namespace orvan::test {

// FNV-1a 64 over the stream's 8-byte words (a short tail byte by byte);
// feeding pieces in order gives the hash of their concatenation, however the
// stream is cut. Words keep the hashing well below the data path's own cost.
class StreamHash {
 public:
  void add(const uint8_t* data, size_t size);
  // Sixteen lower-case hex digits.
  std::string hex() const;

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;
  uint8_t pending_[8] = {};  // the start of a word not yet complete
  size_t pendingBytes_ = 0;
};

// Byte `offset` of the test pattern a sender with `seed` sends.
uint8_t PatternByte(uint64_t offset, uint32_t seed);
// Writes the pattern's bytes `offset` to `offset + size - 1` to `out`.
void FillPattern(uint8_t* out, size_t size, uint64_t offset, uint32_t seed);

// Steady clock in microseconds; one clock for every process of the machine.
int64_t SteadyMicros();

// Threads: commands run on the host's command thread; the callbacks on the
// engine's input queue.
class HostMessaging {
 public:
  using Emit = std::function<void(nlohmann::json event)>;
  explicit HostMessaging(Emit emit) : emit_(std::move(emit)) {}

  // Installs the input and data callbacks on a new engine.
  void attach(InteractiveEngineImpl& engine);

  // Each fills `reply` and may throw std::exception for a malformed command.
  void sendInput(InteractiveEngineImpl& engine, const nlohmann::json& command,
                 nlohmann::json& reply);
  void sendInputBurst(InteractiveEngineImpl& engine, const nlohmann::json& command,
                      nlohmann::json& reply);
  void sendMessage(InteractiveEngineImpl& engine, const nlohmann::json& command,
                   nlohmann::json& reply);
  void sendCursor(InteractiveEngineImpl& engine, const nlohmann::json& command);
  void sendData(InteractiveEngineImpl& engine, const nlohmann::json& command,
                nlohmann::json& reply);
  void setInputMode(InteractiveEngineImpl& engine, const nlohmann::json& command);
  void setDataCallback(InteractiveEngineImpl& engine, const nlohmann::json& command);
  void takeInputRecord(nlohmann::json& reply);

 private:
  enum class InputMode { kEmit, kRecord };
  void onInput(const std::string& from, const std::string& json);
  void onData(const std::string& from, const std::vector<uint8_t>& bytes);

  struct Received {
    int64_t chunks = 0;
    uint64_t bytes = 0;
    StreamHash hash;
  };

  Emit emit_;
  std::mutex mutex_;
  InputMode inputMode_ = InputMode::kEmit;
  std::vector<std::pair<int64_t, int64_t>> inputRecord_;  // (sequence, arrival us)
  std::map<std::string, Received> received_;
};

}  // namespace orvan::test
