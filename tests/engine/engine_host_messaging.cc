#include "engine_host_messaging.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "orvan/cursor_update.h"
#include "orvan/input_events.h"

namespace orvan::test {
namespace {

using json = nlohmann::json;

constexpr uint64_t kFnvPrime = 0x100000001b3ull;
constexpr size_t kMaxChunkBytes = 65536;
// A full send buffer is waited out this long per chunk before giving up.
constexpr auto kBufferFullWait = std::chrono::seconds(60);
constexpr auto kBufferFullRetry = std::chrono::microseconds(200);
// Burst events carry their sequence number as x + y * kBurstRow.
constexpr int kBurstRow = 10000;
constexpr int16_t kBurstWidth = 1920;
constexpr int16_t kBurstHeight = 1080;

template <typename T>
T Field(const json& event, const char* key) {
  return static_cast<T>(event.value(key, 0));
}

}  // namespace

void StreamHash::add(const uint8_t* data, size_t size) {
  while (size > 0 && (pendingBytes_ > 0 || size < sizeof pending_)) {
    pending_[pendingBytes_++] = *data++;
    --size;
    if (pendingBytes_ < sizeof pending_) continue;
    uint64_t word;
    std::memcpy(&word, pending_, sizeof word);
    state_ = (state_ ^ word) * kFnvPrime;
    pendingBytes_ = 0;
  }
  for (; size >= sizeof(uint64_t); data += sizeof(uint64_t), size -= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, data, sizeof word);
    state_ = (state_ ^ word) * kFnvPrime;
  }
  for (; size > 0; --size) pending_[pendingBytes_++] = *data++;
}

std::string StreamHash::hex() const {
  uint64_t state = state_;
  for (size_t i = 0; i < pendingBytes_; ++i) state = (state ^ pending_[i]) * kFnvPrime;
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state));
  return text;
}

uint8_t PatternByte(uint64_t offset, uint32_t seed) {
  return static_cast<uint8_t>(((offset * 2654435761ull) >> 13) ^ (offset >> 16) ^ seed);
}

void FillPattern(uint8_t* out, size_t size, uint64_t offset, uint32_t seed) {
  // The product advances by one step per byte: no multiplication per byte.
  uint64_t product = offset * 2654435761ull;
  for (size_t i = 0; i < size; ++i, ++offset, product += 2654435761ull) {
    out[i] = static_cast<uint8_t>((product >> 13) ^ (offset >> 16) ^ seed);
  }
}

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void HostMessaging::attach(InteractiveEngineImpl& engine) {
  engine.setInputEventCallback(
      [this](const std::string& from, const std::string& text) { onInput(from, text); });
  engine.setDataCallback(
      [this](const std::string& from, const std::vector<uint8_t>& bytes) { onData(from, bytes); });
}

void HostMessaging::onInput(const std::string& from, const std::string& text) {
  const int64_t us = SteadyMicros();
  MouseMoveEvent move;
  MouseButtonEvent button;
  MouseScrollEvent scroll;
  KeyboardEvent key;
  ClipboardEvent clipboard;
  const int type = parseInputEvent(text, move, button, scroll, key, clipboard);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inputMode_ == InputMode::kRecord) {
      if (type == kInputEventMouseMove) inputRecord_.emplace_back(move.x + move.y * kBurstRow, us);
      return;
    }
  }
  emit_({{"event", "input"}, {"from", from}, {"json", text}, {"type", type}, {"us", us}});
}

void HostMessaging::onData(const std::string& from, const std::vector<uint8_t>& bytes) {
  const int64_t us = SteadyMicros();
  StreamHash chunk;
  chunk.add(bytes.data(), bytes.size());
  json event = {
      {"event", "data"}, {"from", from}, {"size", bytes.size()}, {"hash", chunk.hex()}, {"us", us}};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Received& received = received_[from];
    received.hash.add(bytes.data(), bytes.size());
    received.bytes += bytes.size();
    event["seq"] = received.chunks++;
    event["total"] = received.bytes;
    event["totalHash"] = received.hash.hex();
  }
  emit_(std::move(event));
}

void HostMessaging::sendInput(InteractiveEngineImpl& engine, const json& command, json& reply) {
  const std::string to = command.value("to", "");
  const std::string connection = command.value("connection", "");
  const json event = command.value("event", json::object());
  int32_t result = ERR_INVALID_ARGUMENT;
  std::optional<std::string> text;
  switch (event.value("t", 0)) {
    case kInputEventMouseMove: {
      const MouseMoveEvent e{Field<int16_t>(event, "x"), Field<int16_t>(event, "y"),
                             Field<int16_t>(event, "w"), Field<int16_t>(event, "h")};
      text = serializeMouseMove(e);
      result = engine.sendMouseMove(to, e, connection);
      break;
    }
    case kInputEventMouseButton: {
      const MouseButtonEvent e{Field<uint8_t>(event, "b"), Field<uint8_t>(event, "a")};
      text = serializeMouseButton(e);
      result = engine.sendMouseButton(to, e, connection);
      break;
    }
    case kInputEventMouseScroll: {
      const MouseScrollEvent e{Field<int16_t>(event, "dx"), Field<int16_t>(event, "dy")};
      text = serializeMouseScroll(e);
      result = engine.sendMouseScroll(to, e, connection);
      break;
    }
    case kInputEventKeyboard: {
      const KeyboardEvent e{Field<uint16_t>(event, "k"), Field<uint8_t>(event, "a"),
                            Field<uint8_t>(event, "m")};
      text = serializeKeyboard(e);
      result = engine.sendKeyboard(to, e, connection);
      break;
    }
    case kInputEventClipboard: {
      // "hex" carries raw bytes, so that text which is not UTF-8 can be tried.
      ClipboardEvent e{event.value("text", "")};
      if (event.contains("hex")) {
        const std::string hex = event.value("hex", "");
        e.text.clear();
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
          e.text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
      }
      text = serializeClipboard(e);
      result = engine.sendClipboard(to, e, connection);
      break;
    }
    default:
      throw std::invalid_argument("event.t must be 1 to 5");
  }
  reply["result"] = result;
  if (text) reply["json"] = *text;
}

void HostMessaging::sendInputBurst(InteractiveEngineImpl& engine, const json& command,
                                   json& reply) {
  const std::string to = command.value("to", "");
  const int count = command.value("count", 0);
  const auto interval = std::chrono::microseconds(command.value("intervalUs", 0));
  json sent = json::array();
  json due = json::array();
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    due.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
    next += interval;
    const MouseMoveEvent move{static_cast<int16_t>(i % kBurstRow),
                              static_cast<int16_t>(i / kBurstRow), kBurstWidth, kBurstHeight};
    sent.push_back(SteadyMicros());
    engine.sendMouseMove(to, move, "");
  }
  reply["sentUs"] = std::move(sent);
  reply["dueUs"] = std::move(due);
}

void HostMessaging::sendMessage(InteractiveEngineImpl& engine, const json& command, json& reply) {
  reply["result"] = engine.sendMessage(command.value("text", ""), command.value("to", ""),
                                       command.value("connection", ""));
}

void HostMessaging::sendCursor(InteractiveEngineImpl& engine, const json& command) {
  CursorUpdate update;
  update.kind = command.value("kind", 0);
  update.cursorId = command.value("cursorId", 0u);
  update.width = command.value("width", 0);
  update.height = command.value("height", 0);
  update.hotspotX = command.value("hotspotX", 0);
  update.hotspotY = command.value("hotspotY", 0);
  update.x = command.value("x", 0);
  update.y = command.value("y", 0);
  update.visible = command.value("visible", false);
  const size_t imageSize = command.value("imageSize", size_t{0});
  for (size_t i = 0; i < imageSize; ++i) update.image.push_back(PatternByte(i, 0));
  engine.sendCursorUpdate(update);
}

// Sends `size` pattern bytes in pieces of `chunk` bytes, waiting out a full
// send buffer; stops at the first other failure.
void HostMessaging::sendData(InteractiveEngineImpl& engine, const json& command, json& reply) {
  const std::string to = command.value("to", "");
  const std::string connection = command.value("connection", "");
  const uint64_t size = command.value("size", uint64_t{0});
  const size_t chunkSize = command.value("chunk", kMaxChunkBytes);
  const uint32_t seed = command.value("seed", 0u);
  const bool reliable = command.value("reliable", true);
  if (chunkSize == 0) throw std::invalid_argument("chunk must be positive");

  StreamHash hash;
  std::vector<uint8_t> chunk;
  int32_t result = ERR_OK;
  uint64_t sent = 0;
  int64_t chunks = 0;
  const int64_t startUs = SteadyMicros();
  while (sent < size && result == ERR_OK) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunkSize, size - sent));
    chunk.resize(n);
    FillPattern(chunk.data(), n, sent, seed);
    const auto deadline = std::chrono::steady_clock::now() + kBufferFullWait;
    for (;;) {
      result = engine.sendData(chunk.data(), n, to, reliable, connection);
      if (result != ERR_SEND_BUFFER_FULL || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(kBufferFullRetry);
    }
    if (result != ERR_OK) break;
    hash.add(chunk.data(), n);
    sent += n;
    ++chunks;
  }
  reply["result"] = result;
  reply["sent"] = sent;
  reply["chunks"] = chunks;
  reply["hash"] = hash.hex();
  reply["startUs"] = startUs;
  reply["endUs"] = SteadyMicros();
}

// {mode: "emit" | "record" | "none"}: "none" clears the engine's callback.
void HostMessaging::setInputMode(InteractiveEngineImpl& engine, const json& command) {
  const std::string mode = command.value("mode", "emit");
  if (mode == "none") {
    engine.setInputEventCallback(nullptr);
    return;
  }
  if (mode != "emit" && mode != "record") throw std::invalid_argument("unknown mode: " + mode);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inputMode_ = mode == "record" ? InputMode::kRecord : InputMode::kEmit;
    inputRecord_.clear();
  }
  engine.setInputEventCallback(
      [this](const std::string& from, const std::string& text) { onInput(from, text); });
}

void HostMessaging::setDataCallback(InteractiveEngineImpl& engine, const json& command) {
  if (command.value("enabled", true)) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.clear();
    }
    engine.setDataCallback([this](const std::string& from, const std::vector<uint8_t>& bytes) {
      onData(from, bytes);
    });
  } else {
    engine.setDataCallback(nullptr);
  }
}

void HostMessaging::takeInputRecord(json& reply) {
  std::vector<std::pair<int64_t, int64_t>> record;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.swap(inputRecord_);
  }
  json list = json::array();
  for (const auto& [seq, us] : record) list.push_back({seq, us});
  reply["records"] = std::move(list);
}

}  // namespace orvan::test
