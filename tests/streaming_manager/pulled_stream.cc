#include "streaming_manager/pulled_stream.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {

std::vector<double> PullAudio(const std::string& url, double seconds, double skipSeconds, std::string* log) {
  TempDir dir;
  const std::string raw = dir.file("pulled.raw");
  std::string out;
  RunCommand("ffmpeg -hide_banner -loglevel error -rw_timeout 15000000 -i " + ShellQuote(url) + " -t " +
                 std::to_string(seconds) + " -vn -ac 1 -ar 48000 -f s16le -y " + ShellQuote(raw) + " 2>&1",
             out);
  if (log != nullptr) *log = out;
  std::vector<double> samples;
  FILE* file = std::fopen(raw.c_str(), "rb");
  if (file == nullptr) return samples;
  int16_t value = 0;
  const size_t skip = static_cast<size_t>(skipSeconds * 48000);
  for (size_t index = 0; std::fread(&value, sizeof value, 1, file) == 1; ++index) {
    if (index >= skip) samples.push_back(value);
  }
  std::fclose(file);
  return samples;
}

AudioHeader ProbeAudioHeader(const std::string& url) {
  AudioHeader header;
  RunCommand("ffprobe -v error -rw_timeout 15000000 -select_streams a -show_entries "
             "stream=codec_name,sample_rate,channels -of json " +
                 ShellQuote(url) + " 2>&1",
             header.raw);
  const nlohmann::json json = nlohmann::json::parse(header.raw, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) return header;
  const nlohmann::json& stream = json["streams"][0];
  header.codec = stream.value("codec_name", "");
  header.sampleRate = std::atoi(stream.value("sample_rate", "0").c_str());
  header.channels = stream.value("channels", 0);
  return header;
}

void StateTrail::onStateUpdate(StreamingState state, const std::string& message,
                               const std::map<std::string, std::any>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.emplace_back(state, message);
}

void StateTrail::onError(const StreamingError& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  errors_.push_back(error);
}

bool StateTrail::saw(StreamingState state) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [s, m] : states_) {
    if (s == state) return true;
  }
  return false;
}

std::vector<StreamingState> StateTrail::states() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StreamingState> out;
  for (const auto& [s, m] : states_) out.push_back(s);
  return out;
}

std::vector<StreamingError> StateTrail::errors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return errors_;
}

void StateTrail::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  states_.clear();
  errors_.clear();
}

std::string StateTrail::text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const auto& [s, m] : states_) out += std::string(StreamingStateName(s)) + "(" + m + ") ";
  for (const StreamingError& e : errors_) out += "error " + std::to_string(e.code) + ":" + e.message + " ";
  return out;
}

}  // namespace orvan::test
