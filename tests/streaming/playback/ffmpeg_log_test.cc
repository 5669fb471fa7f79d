// FFmpeg's diagnostics in the SDK log: trimmed, filtered, cut and mapped to
// SDK severities.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/webrtc_compat.h"
#include "streaming/playback/ffmpeg_log.h"

extern "C" {
#include <libavutil/log.h>
}

namespace orvan::internal {
namespace {

// The "[ffmpeg] " lines with their severity.
class FfmpegLines : public rtc::LogSink {
 public:
  FfmpegLines() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~FfmpegLines() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override { OnLogMessage(message, rtc::LS_NONE); }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    const size_t at = message.find("[ffmpeg] ");
    if (at == std::string::npos) return;
    std::string text = message.substr(at + 9);
    while (!text.empty() && text.back() == '\n') text.pop_back();  // the logger's own line end
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(text, severity);
  }
  std::vector<std::pair<std::string, rtc::LoggingSeverity>> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, rtc::LoggingSeverity>> lines_;
};

TEST(FfmpegLogTest, MessagesAreTrimmedFilteredCutAndMappedToSdkSeverities) {
  EnsureFFmpegLogRedirect();
  EnsureFFmpegLogRedirect();  // once only: nothing logged twice
  rtc::LogMessage::LogToDebug(rtc::LS_VERBOSE);
  // The redirect lets warnings through when it installs itself; a platform
  // decoder session opened earlier in this process (playback) lowers FFmpeg's
  // level to errors. The mapping is checked at warnings either way.
  ASSERT_LE(av_log_get_level(), AV_LOG_WARNING);
  const int level = av_log_get_level();
  av_log_set_level(AV_LOG_WARNING);
  const std::string longText(3000, 'x');
  const struct {
    int level;
    std::string text;
    bool logged;
    std::string expected;
    rtc::LoggingSeverity severity;
  } cases[] = {
      {AV_LOG_WARNING, "two line feeds\n\n", true, "two line feeds", rtc::LS_WARNING},
      {AV_LOG_WARNING, "carriage returns too\r\n\r\n", true, "carriage returns too", rtc::LS_WARNING},
      {AV_LOG_WARNING, "\n\r\n", false, "", rtc::LS_NONE},
      {AV_LOG_WARNING, "", false, "", rtc::LS_NONE},
      {AV_LOG_WARNING, "[network] connect to 10.0.0.1 took 3 ms\n", false, "", rtc::LS_NONE},
      {AV_LOG_ERROR, "[tcp_open] failed\n", false, "", rtc::LS_NONE},
      {AV_LOG_WARNING, "[hls @ 0x1] skipping segment\n", true, "[hls @ 0x1] skipping segment", rtc::LS_WARNING},
      {AV_LOG_INFO, "an info message\n", false, "", rtc::LS_NONE},
      {AV_LOG_VERBOSE, "a verbose message\n", false, "", rtc::LS_NONE},
      {AV_LOG_ERROR, "an error\n", true, "an error", rtc::LS_ERROR},
      {AV_LOG_FATAL, "a fatal error\n", true, "a fatal error", rtc::LS_ERROR},
      {AV_LOG_PANIC, "a panic\n", true, "a panic", rtc::LS_ERROR},
      {AV_LOG_WARNING, longText + "\n", true, longText.substr(0, 2047), rtc::LS_WARNING},
  };
  for (const auto& c : cases) {
    FfmpegLines lines;
    av_log(nullptr, c.level, "%s", c.text.c_str());
    const auto seen = lines.lines();
    if (!c.logged) {
      EXPECT_TRUE(seen.empty()) << "logged: " << c.text;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.text.substr(0, 40);
    EXPECT_EQ(seen[0].first, c.expected);
    EXPECT_EQ(seen[0].second, c.severity) << c.expected.substr(0, 40);
  }
  av_log_set_level(level);
}

}  // namespace
}  // namespace orvan::internal
