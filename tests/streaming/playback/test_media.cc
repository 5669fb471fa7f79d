#include "streaming/playback/test_media.h"

#include <cmath>
#include <fstream>
#include <thread>
#include <sstream>

#include "support/run_command.h"
#include "support/time_code.h"

namespace orvan::test {

std::string TimeCodeFilter() {
  // Bit b (0 = most significant) of N in row 0, its complement in row 1.
  const std::string bit = "mod(floor(N/pow(2,15-floor((X-16)/48))),2)";
  return "geq=lum='if(between(X,16,783)*between(Y,16,111),if(lt(Y,64),255*" + bit + ",255*(1-" + bit +
         ")),128)':cb=128:cr=128";
}

std::string MakeTestFile(const std::string& path, double seconds, bool hevc, int gop, int toneHz) {
  std::ostringstream cmd;
  cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:s=800x128:r=25 -f lavfi -i "
      << "sine=frequency=" << toneHz << ":sample_rate=48000 -t " << seconds << " -vf " << ShellQuote(TimeCodeFilter())
      << " -c:v " << (hevc ? "libx265 -x265-params log-level=error" : "libx264 -tune zerolatency")
      << " -preset ultrafast -pix_fmt yuv420p -g " << gop << " -bf 0 -c:a aac -ac 2 -b:a 96k "
      << ShellQuote(path) << " 2>&1";
  std::string out;
  return RunCommand(cmd.str(), out) == 0 ? std::string() : out;
}

int ReadFrameNumber(const uint8_t* y, int stride, int width, int height) {
  if (width < TimeCode::kLeft + TimeCode::kWidth || height < TimeCode::kTop + TimeCode::kHeight) return -1;
  return TimeCode::read([&](int x, int row) { return int(y[row * stride + x]); });
}

void RecordingListener::onPullStateUpdate(PullStreamingState state, const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  states.emplace_back(state, message);
  cond_.notify_all();
}

namespace {
template <typename... A>
std::string Join(A... parts) {
  std::ostringstream s;
  ((s << parts << ' '), ...);
  std::string out = s.str();
  out.pop_back();
  return out;
}
}  // namespace

#define RECORD(...)                           \
  do {                                        \
    std::lock_guard<std::mutex> lock(mutex_); \
    events.push_back(Join(__VA_ARGS__));      \
    cond_.notify_all();                       \
  } while (0)

void RecordingListener::onPullError(const StreamingError& e) { RECORD("error", e.code, e.message); }
void RecordingListener::onFirstVideoFrame(int w, int h) {
  std::lock_guard<std::mutex> lock(mutex_);
  firstWidth = w;
  firstHeight = h;
  events.push_back(Join("first-video", w, h));
  cond_.notify_all();
}
void RecordingListener::onFirstAudioFrame(int rate, int ch) { RECORD("first-audio", rate, ch); }
void RecordingListener::onBufferingStateChanged(bool b) { RECORD("buffering", b ? 1 : 0); }
void RecordingListener::onLoopComplete(int64_t r, int64_t e, int64_t d) { RECORD("loop", r, e, d); }
void RecordingListener::onSeekComplete(int64_t p, int c, const std::string& m) { RECORD("seek", p, c, m); }
void RecordingListener::onReconnectStateChanged(const ReconnectInfo& i, const std::string& d) {
  RECORD("reconnect", i.reconnecting ? 1 : 0, i.attempt, i.maxAttempts, d);
}
void RecordingListener::onPlaybackFinished(int64_t p, int64_t d, bool l) { RECORD("finished", p, d, l ? 1 : 0); }
void RecordingListener::onPlaybackStallStateChanged(bool s, const std::string& r) { RECORD("stall", s ? 1 : 0, r); }
void RecordingListener::onFrameCatchingStart(double rate) { RECORD("catch-start", rate); }
void RecordingListener::onFrameCatchingEnd() { RECORD("catch-end"); }

void RecordingListener::onVideoFrame(int width, int height, const uint8_t* y, int yStride, const uint8_t*, int,
                                     const uint8_t*, int, int64_t timestampMs, int) {
  const int number = ReadFrameNumber(y, yStride, width, height);
  std::lock_guard<std::mutex> lock(mutex_);
  frames.push_back({number, timestampMs, std::chrono::steady_clock::now(), width});
  cond_.notify_all();
}

void RecordingListener::onAudioFrame(const int16_t* samples, int samplesPerChannel, int channels, int sampleRate,
                                     int64_t timestampMs) {
  // Amplitude of the first channel (the tone is a pure sine).
  double sumSquares = 0;
  for (int i = 0; i < samplesPerChannel; ++i) {
    const double v = samples[i * channels] / 32768.0;
    sumSquares += v * v;
  }
  const double amplitude = samplesPerChannel > 0 ? std::sqrt(2 * sumSquares / samplesPerChannel) : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  audio.push_back({timestampMs, samplesPerChannel, sampleRate, amplitude, std::chrono::steady_clock::now()});
  cond_.notify_all();
}

bool RecordingListener::sawState(PullStreamingState state, const std::string& message) const {
  for (const auto& s : states)
    if (s.first == state && (message.empty() || s.second == message)) return true;
  return false;
}

bool RecordingListener::sawEvent(const std::string& prefix) const {
  for (const auto& e : events)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace orvan::test

namespace orvan::test {

std::string MakeThreeVariantFiles(const std::string& dir, double seconds) {
  const std::string graph = "[0:v]" + TimeCodeFilter() + "[code];[1:v]noise=alls=40:allf=t+u[noisy];" +
                            "[code][noisy]vstack,split=3[a][b][c];[a]null[lo];[b]pad=832:240[mi];[c]pad=864:256[hi]";
  std::ostringstream cmd;
  cmd << "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:s=800x128:r=25 -f lavfi -i "
      << "color=c=gray:s=800x96:r=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t " << seconds
      << " -filter_complex " << ShellQuote(graph);
  const struct {
    const char* label;
    const char* name;
    const char* rate;
  } outputs[] = {{"[lo]", "low", "300k"}, {"[mi]", "mid", "750k"}, {"[hi]", "hi", "1600k"}};
  for (const auto& o : outputs) {
    cmd << " -map " << ShellQuote(o.label) << " -map 2:a -t " << seconds
        << " -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -b:v "
        << o.rate << " -maxrate " << o.rate << " -bufsize " << o.rate << " -c:a aac -b:a 64k "
        << ShellQuote(dir + "/" + o.name + ".flv");
  }
  cmd << " 2>&1";
  std::string out;
  return RunCommand(cmd.str(), out) == 0 ? std::string() : out;
}

std::vector<std::string> ThreeVariantPublisher(const std::string& dir, const std::vector<std::string>& urls) {
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error"};
  for (const char* name : {"low", "mid", "hi"}) {
    for (const char* a : {"-re", "-stream_loop", "-1", "-i"}) args.push_back(a);
    args.push_back(dir + "/" + name + ".flv");
  }
  for (int i = 0; i < 3; ++i) {
    for (const std::string a : {std::string("-map"), std::to_string(i), std::string("-c"), std::string("copy"),
                                std::string("-f"), std::string("flv")})
      args.push_back(a);
    args.push_back(urls.at(i));
  }
  return args;
}

}  // namespace orvan::test

namespace orvan::test {

bool WaitForFragments(const std::string& hlsDir, const std::vector<std::string>& streams, int count,
                      std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    for (const auto& s : streams) {
      std::ifstream in(hlsDir + "/" + s + "/index.m3u8");
      std::string line;
      int fragments = 0;
      while (std::getline(in, line)) fragments += line.rfind("#EXTINF", 0) == 0 ? 1 : 0;
      all = all && fragments >= count;
    }
    if (all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

}  // namespace orvan::test
