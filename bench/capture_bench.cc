// Screen capture cost on X11, run by hand: build/bench/orvan-capture-bench.
//
// On an Xvfb display of our own at 1920x1080 it prints, in one run:
//  - the cost of one full 1080p frame, read (MIT-SHM, and plain GetImage) and
//    converted to I420, against `ffmpeg -f x11grab` reading and converting
//    the same display (its fixed start-up cost taken out), with the ratio;
//  - the BGRA to I420 conversion alone, against libyuv's (BT.601) one;
//  - what the capturer costs when 1 % of the screen changes every frame;
//  - the CPU the capturer uses on a still screen, and the frames it sends.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_cli.h"
#include "libyuv/convert_from_argb.h"
#include "platform/bgra_to_i420.h"
#include "platform/linux/x11_desktop_capturer.h"
#include "platform/linux/x11_image_grabber.h"
#include "support/xvfb_display.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 300;
constexpr int kFfmpegShortRun = 30;
constexpr int kIdleSeconds = 4;
constexpr int kChangingFps = 30;
// Rounds of ours against ffmpeg, taken in turns; the best of each counts, as
// other load on the machine only ever adds time.
constexpr int kRounds = 3;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Milliseconds of wall time per full-screen read and conversion.
double GrabAndConvertMs(Display* display, bool shm, double* cpuMsPerFrame) {
  auto grabber = orvan::internal::X11ImageGrabber::Create(display, DefaultDepth(display, DefaultScreen(display)),
                                                          kWidth, kHeight, shm);
  if (!grabber || grabber->usesShm() != shm) return -1;
  std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
  const double cpuStart = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    if (!grabber->read(DefaultRootWindow(display), 0, 0, kWidth, kHeight, pixels.data(), kWidth * 4)) return -1;
    auto frame = orvan::internal::BgraToI420Frame(pixels.data(), kWidth * 4, kWidth, kHeight, i);
    if (!frame) return -1;
  }
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  *cpuMsPerFrame = (ProcessCpuSeconds() - cpuStart) * 1000.0 / kFrames;
  return wall / kFrames;
}

// Milliseconds per 1080p conversion alone: ours (BT.709) and libyuv's
// ARGBToI420 (BT.601, its only matrix for this direction here) on the same
// pixels; the best of kRounds each.
void ConversionMs(const std::vector<uint8_t>& pixels, double* oursMs, double* libyuvMs) {
  const int chromaWidth = kWidth / 2;
  std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight);
  std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * (kHeight / 2));
  std::vector<uint8_t> v(u.size());
  const auto timed = [&](auto&& convert) {
    double best = -1;
    for (int round = 0; round < kRounds; ++round) {
      const auto start = Clock::now();
      for (int i = 0; i < kFrames; ++i) convert();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFrames;
      if (best < 0 || ms < best) best = ms;
    }
    return best;
  };
  *oursMs = timed([&] {
    orvan::internal::BgraToI420Bt709(pixels.data(), kWidth * 4, y.data(), kWidth, u.data(), chromaWidth, v.data(),
                                     chromaWidth, kWidth, kHeight);
  });
  *libyuvMs = timed([&] {
    libyuv::ARGBToI420(pixels.data(), kWidth * 4, y.data(), kWidth, u.data(), chromaWidth, v.data(), chromaWidth,
                       kWidth, kHeight);
  });
}

// ffmpeg reading as fast as it can and converting to yuv420p: milliseconds
// per frame, its start-up cost taken out by a shorter run.
double FfmpegMsPerFrame(const std::string& displayName, std::string* error) {
  auto run = [&](int frames) {
    return orvan::bench::RunFfmpegTimed("-f x11grab -draw_mouse 0 -framerate 1000 -video_size " +
                                            std::to_string(kWidth) + "x" + std::to_string(kHeight) + " -i " +
                                            displayName + " -frames:v " + std::to_string(frames) +
                                            " -pix_fmt yuv420p -f null -",
                                        "", error);
  };
  const double longRun = run(kFrames);
  const double shortRun = run(kFfmpegShortRun);
  if (longRun < 0 || shortRun < 0) return -1;
  return (longRun - shortRun) * 1000.0 / (kFrames - kFfmpegShortRun);
}

struct CaptureRun {
  double cpuPercent = 0;  // of one core
  int frames = 0;
};

// Runs the capturer on the whole screen for `seconds`; `change` (if any)
// is called kChangingFps times a second on this thread.
CaptureRun RunCapturer(const std::string& displayName, bool cursor, int seconds,
                       const std::function<void(int)>& change) {
  CaptureRun result;
  auto capturer = orvan::internal::X11DesktopCapturer::Create(displayName);
  orvan::DesktopCaptureConfig config;
  config.captureCursor = cursor;
  config.fps = kChangingFps;
  if (!capturer || capturer->initialize(config) != 0 || capturer->selectScreen(0) != 0) return result;
  std::atomic<int> frames{0};
  capturer->setFrameCallback([&](const std::shared_ptr<orvan::IVideoFrame>&) { ++frames; });
  if (capturer->startCapture() != 0) return result;
  while (frames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int framesBefore = frames;
  const double cpuStart = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int tick = 0; Clock::now() - start < std::chrono::seconds(seconds); ++tick) {
    if (change) change(tick);
    std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kChangingFps) * (tick + 1));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpuPercent = (ProcessCpuSeconds() - cpuStart) * 100.0 / wall;
  result.frames = frames - framesBefore;
  capturer->stopCapture();
  return result;
}

}  // namespace

int main() {
  orvan::test::XvfbDisplay x(kWidth, kHeight);
  if (!x.ok()) {
    std::fprintf(stderr, "capture bench: %s\n", x.error().c_str());
    return 1;
  }
  const Window canvas = x.createWindowAt(0, 0, kWidth, kHeight, {0, 0, 0});
  x.drawPixels(canvas, 0, 0, kWidth, kHeight,
               [](int px, int py) { return orvan::test::Rgb{(px * 7) & 255, (py * 5) & 255, (px + py) & 255}; });
  std::printf("Screen capture on Xvfb %s, %dx%d, %d frames per figure\n", x.name().c_str(), kWidth, kHeight, kFrames);

  double plainCpu = 0;
  const double plainMs = GrabAndConvertMs(x.display(), false, &plainCpu);
  const bool haveFfmpeg = orvan::bench::FfmpegCliAvailable();
  double shmMs = -1;
  double shmCpu = 0;
  double ffmpegMs = -1;
  std::string error;
  for (int round = 0; round < kRounds; ++round) {
    double cpu = 0;
    const double ms = GrabAndConvertMs(x.display(), true, &cpu);
    if (ms > 0 && (shmMs < 0 || ms < shmMs)) {
      shmMs = ms;
      shmCpu = cpu;
    }
    const double reference = haveFfmpeg ? FfmpegMsPerFrame(x.name(), &error) : -1;
    if (reference > 0 && (ffmpegMs < 0 || reference < ffmpegMs)) ffmpegMs = reference;
  }
  std::printf("  read + I420, MIT-SHM:    %6.2f ms/frame (CPU %.2f ms), best of %d\n", shmMs, shmCpu, kRounds);
  std::printf("  read + I420, GetImage:   %6.2f ms/frame (CPU %.2f ms)\n", plainMs, plainCpu);
  if (ffmpegMs > 0) {
    std::printf("  ffmpeg -f x11grab -> yuv420p: %6.2f ms/frame, best of %d\n", ffmpegMs, kRounds);
    std::printf("  ratio ours (MIT-SHM) / ffmpeg: %.2f\n", shmMs / ffmpegMs);
  } else {
    std::printf("  no ffmpeg reference: %s\n", haveFfmpeg ? error.c_str() : "ffmpeg not found");
  }

  std::vector<uint8_t> pattern(static_cast<size_t>(kWidth) * kHeight * 4);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  double oursConvertMs = 0;
  double libyuvConvertMs = 0;
  ConversionMs(pattern, &oursConvertMs, &libyuvConvertMs);
  std::printf("  BGRA -> I420 alone: ours (BT.709) %.2f ms/frame, libyuv ARGBToI420 (BT.601) %.2f ms/frame, "
              "ratio %.2f\n",
              oursConvertMs, libyuvConvertMs, oursConvertMs / libyuvConvertMs);


  // 1 % of the screen (a 192x108 square) changes every frame.
  const CaptureRun changing = RunCapturer(x.name(), false, kIdleSeconds, [&](int tick) {
    x.fillRect(canvas, (tick * 37) % (kWidth - 192), (tick * 23) % (kHeight - 108), 192, 108,
               {tick & 255, 255 - (tick & 255), 128});
  });
  std::printf("  capturer, 1%% of the screen changing at %d fps: CPU %.1f %% of a core, %d frames in %d s\n",
              kChangingFps, changing.cpuPercent, changing.frames, kIdleSeconds);
  const CaptureRun still = RunCapturer(x.name(), false, kIdleSeconds, nullptr);
  std::printf("  capturer, still screen, no cursor:   CPU %.2f %% of a core, %d frames in %d s\n", still.cpuPercent,
              still.frames, kIdleSeconds);
  const CaptureRun stillCursor = RunCapturer(x.name(), true, kIdleSeconds, nullptr);
  std::printf("  capturer, still screen, cursor on:   CPU %.2f %% of a core, %d frames in %d s\n",
              stillCursor.cpuPercent, stillCursor.frames, kIdleSeconds);
  return 0;
}
