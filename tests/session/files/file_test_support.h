// What the file-transfer tests share: a view that records, bytes to send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session/files/file_receiver.h"

namespace kestov::testing {

class RecordingTransferView : public IFileTransferView {
 public:
  struct Finished {
    std::string text;
    bool ok;
    std::string path;
  };
  void showStatus(const std::string& text) override { statuses.push_back(text); }
  void showProgress(const std::string& title, uint64_t done, uint64_t total, double) override {
    lastProgressTitle = title;
    lastDone = done;
    lastTotal = total;
  }
  void showFinished(const std::string& text, bool ok, const std::string& path) override {
    finished.push_back({text, ok, path});
  }
  void fileReceived(const std::string& path, const std::string& from) override { received.push_back(path); }

  std::vector<std::string> statuses;
  std::vector<Finished> finished;
  std::vector<std::string> received;
  std::string lastProgressTitle;
  uint64_t lastDone = 0;
  uint64_t lastTotal = 0;
};

// Deterministic bytes of a given length.
inline std::vector<uint8_t> PatternBytes(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

}  // namespace kestov::testing
