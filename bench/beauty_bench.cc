// What the beauty filter costs per frame, in CPU time of the calling thread,
// at 720p and 1080p and levels 0.5 and 1, against a reference that the push
// path already pays per frame: libyuv's box downscale of a 1080p picture to
// 720p (the encoder's fit to the published size). Reference and filter run
// in turns; prints the median ratio with its spread, and the share of one
// core the filter takes at 30 frames a second.
#include <time.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "api/video/i420_buffer.h"
#include "interleaved_runs.h"
#include "libyuv/scale.h"
#include "streaming_manager/skin_smoothing.h"

namespace {

using orvan::bench::Describe;
using orvan::bench::Ratios;
using orvan::bench::RunInTurns;
using orvan::bench::SpreadOf;

constexpr int kFramesPerRound = 60;
constexpr int kFps = 30;

double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// A face-like picture: smooth shading with sensor noise and a few edges.
rtc::scoped_refptr<webrtc::I420Buffer> TestPicture(int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> picture = webrtc::I420Buffer::Create(width, height);
  std::mt19937 random(11);
  std::uniform_int_distribution<int> noise(-8, 8);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int shade = 90 + (x * 60) / width + (y * 40) / height + ((x / 97 + y / 61) % 2) * 50;
      picture->MutableDataY()[y * picture->StrideY() + x] = static_cast<uint8_t>(shade + noise(random));
    }
  }
  for (int y = 0; y < (height + 1) / 2; ++y) {
    for (int x = 0; x < (width + 1) / 2; ++x) {
      picture->MutableDataU()[y * picture->StrideU() + x] = 110;
      picture->MutableDataV()[y * picture->StrideV() + x] = 150;
    }
  }
  return picture;
}

double ScaleMsPerFrame(const webrtc::I420Buffer& source, webrtc::I420Buffer& target) {
  const double start = ThreadCpuMs();
  for (int i = 0; i < kFramesPerRound; ++i) {
    libyuv::I420Scale(source.DataY(), source.StrideY(), source.DataU(), source.StrideU(), source.DataV(),
                      source.StrideV(), source.width(), source.height(), target.MutableDataY(), target.StrideY(),
                      target.MutableDataU(), target.StrideU(), target.MutableDataV(), target.StrideV(),
                      target.width(), target.height(), libyuv::kFilterBox);
  }
  return (ThreadCpuMs() - start) / kFramesPerRound;
}

// As the SDK's engine runs it: scratch planes and the output kept.
double BeautyMsPerFrame(const webrtc::I420Buffer& picture, float level) {
  orvan::internal::SkinSmoothingWorkspace work;
  rtc::scoped_refptr<webrtc::I420Buffer> out = webrtc::I420Buffer::Create(picture.width(), picture.height());
  orvan::internal::SmoothSkinInto(picture, level, work, *out);  // sizes the scratch planes
  const double start = ThreadCpuMs();
  int64_t sink = 0;
  for (int i = 0; i < kFramesPerRound; ++i) {
    orvan::internal::SmoothSkinInto(picture, level, work, *out);
    sink += out->DataY()[i];
  }
  const double ms = (ThreadCpuMs() - start) / kFramesPerRound;
  return sink >= 0 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : orvan::bench::kDefaultRounds;
  const rtc::scoped_refptr<webrtc::I420Buffer> full = TestPicture(1920, 1080);
  const rtc::scoped_refptr<webrtc::I420Buffer> hd = TestPicture(1280, 720);
  const rtc::scoped_refptr<webrtc::I420Buffer> scaled = webrtc::I420Buffer::Create(1280, 720);

  struct Case {
    std::string name;
    const webrtc::I420Buffer* picture;
    float level;
    std::vector<double> ms;
  };
  std::vector<Case> cases = {{"720p level 0.5", hd.get(), 0.5f, {}},
                             {"720p level 1", hd.get(), 1.0f, {}},
                             {"1080p level 0.5", full.get(), 0.5f, {}},
                             {"1080p level 1", full.get(), 1.0f, {}}};
  std::vector<double> reference;
  std::vector<std::function<bool(int)>> measurements;
  measurements.push_back([&](int) {
    reference.push_back(ScaleMsPerFrame(*full, *scaled));
    return true;
  });
  for (Case& c : cases) {
    measurements.push_back([&c](int) {
      c.ms.push_back(BeautyMsPerFrame(*c.picture, c.level));
      return c.ms.back() > 0;
    });
  }
  if (!RunInTurns(rounds, measurements)) {
    std::fprintf(stderr, "beauty bench: a measurement failed\n");
    return 1;
  }
  std::printf("reference (1080p -> 720p box scale): %s ms/frame\n", Describe(SpreadOf(reference), 3).c_str());
  for (const Case& c : cases) {
    const double medianMs = SpreadOf(c.ms).median;
    std::printf("%-16s %s ms/frame, %.1f%% of a core at %d fps; ratio to reference %s\n", c.name.c_str(),
                Describe(SpreadOf(c.ms), 3).c_str(), medianMs * kFps / 10.0, kFps,
                Describe(SpreadOf(Ratios(c.ms, reference))).c_str());
  }
  return 0;
}
