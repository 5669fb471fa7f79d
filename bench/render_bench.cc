// Frames per second of the two X11 renderers drawing into a window of the
// frame's size on an Xvfb server of its own: the OpenGL renderer (Mesa's
// software rasteriser here, as on any machine whose OpenGL is software-only)
// and the software renderer (libyuv conversion and an XShm put-image). NV12
// pixel buffers as the decoder delivers them, and I420 frames in memory as
// libwebrtc's software decoders deliver them. Each frame is waited for until
// the server has it, so the figure is whole-path throughput; the CPU per
// frame counts this process and the X server together. Both renderers run in
// the same run: compare their rows. Pixel buffers come as NV12 (hardware
// decodes) and as tri-planar I420 (the software decoders' pictures).
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/video_frame.h"
#include "platform/linux/gl_video_renderer.h"
#include "platform/linux/xshm_video_renderer.h"
#include "platform/pixel_buffer.h"
#include "platform/pixel_buffer_video_frame.h"
#include "support/process_stats.h"
// Xlib last: its macros must not reach the headers above.
#include "support/xvfb_display.h"

namespace {

using orvan::IVideoFrame;
using orvan::internal::PixelBuffer;
using orvan::internal::PixelBufferRef;

constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

orvan::test::XvfbDisplay& Server() {
  static orvan::test::XvfbDisplay server(kScreenWidth, kScreenHeight);
  return server;
}

// Two frames that differ, so that no stage can skip unchanged input.
std::vector<std::shared_ptr<IVideoFrame>> BufferFrames(int width, int height, uint32_t format) {
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  for (int i = 0; i < 2; ++i) {
    PixelBufferRef buffer;
    if (PixelBuffer::Create(width, height, format, buffer) != 0) return {};
    for (int plane = 0; plane < buffer->planeCount(); ++plane) {
      for (int y = 0; y < buffer->heightOfPlane(plane); ++y) {
        uint8_t* row = buffer->baseAddressOfPlane(plane) + y * buffer->bytesPerRowOfPlane(plane);
        // Bi-planar chroma rows hold Cb/Cr pairs.
        const int pairs = plane > 0 && buffer->planeCount() == 2 ? 2 : 1;
        const size_t rowBytes = static_cast<size_t>(buffer->widthOfPlane(plane)) * pairs;
        for (size_t x = 0; x < rowBytes; ++x) row[x] = static_cast<uint8_t>(x + y + i * 64);
      }
    }
    frames.push_back(orvan::CreateCVPixelBufferVideoFrame(buffer.get(), 0, 0));
  }
  return frames;
}

std::vector<std::shared_ptr<IVideoFrame>> I420MemoryFrames(int width, int height) {
  std::vector<std::shared_ptr<IVideoFrame>> frames;
  const int chromaWidth = (width + 1) / 2;
  const int chromaHeight = (height + 1) / 2;
  for (int i = 0; i < 2; ++i) {
    std::vector<uint8_t> y(static_cast<size_t>(width) * height);
    std::vector<uint8_t> u(static_cast<size_t>(chromaWidth) * chromaHeight);
    std::vector<uint8_t> v(u.size());
    for (size_t k = 0; k < y.size(); ++k) y[k] = static_cast<uint8_t>(k + i * 64);
    for (size_t k = 0; k < u.size(); ++k) u[k] = v[k] = static_cast<uint8_t>(k * 3 + i);
    frames.push_back(orvan::VideoFrameFactory::createI420Frame(width, height, y.data(), width, u.data(), chromaWidth,
                                                               v.data(), chromaWidth, 0, 0));
  }
  return frames;
}

// CPU seconds of this process, all threads.
double OwnCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

enum RendererKind { kOpenGl = 0, kSoftware = 1 };

enum class Frames { kNv12Buffer, kI420Buffer, kI420Memory };

void RenderFrames(benchmark::State& state, int width, int height, Frames kind) {
  orvan::test::XvfbDisplay& server = Server();
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const auto frames = kind == Frames::kNv12Buffer   ? BufferFrames(width, height, orvan::internal::kPixelFormat420v)
                      : kind == Frames::kI420Buffer ? BufferFrames(width, height, orvan::internal::kPixelFormatY420)
                                                    : I420MemoryFrames(width, height);
  const Window window = server.createWindow(width, height);
  orvan::NativeX11View view{server.display(), window};
  std::unique_ptr<orvan::internal::LatchedVideoRenderer> made;
  if (state.range(2) == kOpenGl) {
    made = std::make_unique<orvan::GlVideoRenderer>();
  } else {
    made = std::make_unique<orvan::XShmVideoRenderer>();
  }
  orvan::internal::LatchedVideoRenderer& renderer = *made;
  if (frames.size() != 2 || renderer.initialize(&view) != 0) {
    state.SkipWithError("renderer not available");
    server.destroyWindow(window);
    return;
  }
  state.SetLabel(state.range(2) == kOpenGl ? "opengl" : "software");
  int64_t shown = renderer.presentedFrameCount();
  size_t next = 0;
  const double cpuStart = OwnCpuSeconds() + orvan::test::CpuSeconds(server.serverPid());
  for (auto _ : state) {
    renderer.renderFrame(frames[next++ % frames.size()]);
    while (renderer.presentedFrameCount() == shown) std::this_thread::yield();
    shown = renderer.presentedFrameCount();
  }
  const double cpu = OwnCpuSeconds() + orvan::test::CpuSeconds(server.serverPid()) - cpuStart;
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = 1000.0 * cpu / static_cast<double>(std::max<int64_t>(1, state.iterations()));
  renderer.release();
  server.destroyWindow(window);
}

void BM_RenderNv12Buffer(benchmark::State& state) {
  RenderFrames(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), Frames::kNv12Buffer);
}
void BM_RenderI420Buffer(benchmark::State& state) {
  RenderFrames(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), Frames::kI420Buffer);
}
void BM_RenderI420Memory(benchmark::State& state) {
  RenderFrames(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), Frames::kI420Memory);
}

// {width, height, renderer}
void RendererSizes(benchmark::internal::Benchmark* b) {
  b->Args({1280, 720, kOpenGl})->Args({1280, 720, kSoftware})->Args({1920, 1080, kOpenGl})->Args({1920, 1080, kSoftware});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_RenderNv12Buffer)->Apply(RendererSizes);
BENCHMARK(BM_RenderI420Buffer)->Apply(RendererSizes);
BENCHMARK(BM_RenderI420Memory)->Apply(RendererSizes);

}  // namespace
