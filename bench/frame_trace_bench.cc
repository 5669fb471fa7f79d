// What the frame-trace hooks cost per frame: the decode-to-present calls a
// frame makes (decoded, submitted, stages, finished) with the trace off and
// on, against a reference loop that reads the same clocks without the hooks.
// Prints ns per frame for each and the ratio to the reference. The same for
// the send path's timestamp-probe hooks (delivered, encode start and end),
// which the probe answers without following any frame.
#include <chrono>
#include <cstdio>
#include <cstdint>

#include "diagnostics/frame_trace.h"
#include "diagnostics/ts_probe.h"
#include "support/temp_dir.h"

namespace {
namespace ft = orvan::diagnostics::frame_trace;
namespace tp = orvan::diagnostics::ts_probe;

constexpr int kFrames = 2000000;
constexpr int kRounds = 5;

volatile int64_t g_sink = 0;

// The clock reads a render path makes anyway.
double ReferenceNs() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const int64_t decoded = ft::NowUs();
    g_sink = g_sink + decoded + ft::NowUs() + i;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kFrames;
}

double HookedNs() {
  static int frames[64];
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const void* frame = &frames[i & 63];
    const int64_t decoded = ft::NowUs();
    ft::OnDecoded(frame, i & 0xFFFF, static_cast<uint32_t>(i), 1280, 720, decoded, decoded, decoded, -1);
    const int64_t submit = ft::NowUs();
    const uint64_t seq = ft::OnSubmitted(frame, submit);
    ft::OnStages(seq, submit, submit, submit, submit);
    ft::OnFinished(seq, submit, submit, "presented");
    g_sink = g_sink + decoded + submit + i;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kFrames;
}

// The capture and encoder calls a sent frame makes.
double ProbeHooksNs() {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    const int64_t captured = ft::NowUs();
    const uint16_t id = tp::OnDelivered(captured);
    tp::OnEncodeStart(id);
    tp::OnEncodeEnd(id, 1000, static_cast<uint32_t>(i));
    g_sink = g_sink + captured + ft::NowUs() + i;
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kFrames;
}

// The best of a few rounds: the least disturbed by other work on the machine.
template <typename F>
double Best(F measure) {
  double best = measure();
  for (int round = 1; round < kRounds; ++round) {
    const double ns = measure();
    if (ns < best) best = ns;
  }
  return best;
}

}  // namespace

int main() {
  orvan::test::TempDir dir;
  ft::SetOutputDirectoryForTesting(dir.path());
  ft::SetEnabledForTesting(false);
  const double reference = Best(ReferenceNs);
  const double off = Best(HookedNs);
  ft::SetEnabledForTesting(true);
  const double on = Best(HookedNs);
  ft::SetEnabledForTesting(false);
  const double probe = Best(ProbeHooksNs);
  std::printf("frame trace, %d frames x %d rounds (best round):\n", kFrames, kRounds);
  std::printf("  reference (clock reads only): %8.2f ns/frame\n", reference);
  std::printf("  hooks, trace off:             %8.2f ns/frame  (%+.2f ns, ratio %.3f)\n", off, off - reference,
              off / reference);
  std::printf("  hooks, trace on (CSV rows):   %8.2f ns/frame  (%+.2f ns, ratio %.3f)\n", on, on - reference,
              on / reference);
  std::printf("  send-path probe hooks:        %8.2f ns/frame  (%+.2f ns, ratio %.3f)\n", probe, probe - reference,
              probe / reference);
  return 0;
}
