#include "platform/codec_threads.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace orvan::internal {
namespace {

// Usable cores x picture size -> the threads expected.
struct Case {
  int cores;
  int width;
  int height;
  int threads;
};

// Machine cores x picture size -> codec threads.
TEST(CodecThreadsTest, ThreadsFollowCoresAndPictureSize) {
  const std::vector<Case> cases = {
      // One core: always one thread.
      {1, 320, 180, 1},
      {1, 1920, 1080, 1},
      {1, 3840, 2160, 1},
      // Small pictures keep one thread whatever the machine.
      {8, 160, 90, 1},
      {8, 320, 180, 1},
      {8, 640, 360, 1},
      {64, 480, 540, 1},  // exactly one thread's share
      // One thread per share of pixels, rounded up.
      {8, 481, 540, 2},
      {8, 960, 540, 2},
      {8, 1280, 720, 4},
      {8, 1920, 1080, 8},
      {16, 1920, 1080, 8},
      {64, 2560, 1440, 15},
      // The usable cores bound it.
      {2, 1280, 720, 2},
      {4, 1920, 1080, 4},
      {6, 1920, 1080, 6},
      {6, 1280, 720, 4},
      // And so does the ceiling, on big machines and big pictures.
      {64, 3840, 2160, kMaxCodecThreads},
      {32, 7680, 4320, kMaxCodecThreads},
      {8, 3840, 2160, 8},
      // Unknown size: one per core, within the ceiling.
      {6, 0, 0, 6},
      {6, 1920, 0, 6},
      {64, -1, 1080, kMaxCodecThreads},
      // No usable core reported: still one thread.
      {0, 1920, 1080, 1},
      {-3, 0, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodecThreadCount(c.cores, c.width, c.height), c.threads)
        << c.cores << " cores, " << c.width << "x" << c.height;
  }
}

// An encoder's slice threads stop at four per 1080p of picture; below that
// they are the codec rule's.
TEST(CodecThreadsTest, SliceEncoderThreadsStopAtFourPer1080p) {
  const std::vector<Case> cases = {
      {8, 640, 360, 1},     {8, 960, 540, 2},    {8, 1280, 720, 4},  {8, 1920, 1080, 4},
      {2, 1920, 1080, 2},   {3, 1280, 720, 3},   {16, 1921, 1080, 8},  // just over one 1080p: two shares
      {16, 3840, 2160, 16}, {64, 3840, 2160, kMaxCodecThreads},
      {6, 0, 0, 6},  // unknown size: the codec rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SliceEncoderThreadCount(c.cores, c.width, c.height), c.threads)
        << c.cores << " cores, " << c.width << "x" << c.height;
  }
}

// The core count follows the affinity mask (taskset, cpusets), not the
// machine's size.
TEST(CodecThreadsTest, UsableCoresFollowTheAffinityMask) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  const int total = CPU_COUNT(&allowed);
  ASSERT_GE(UsableCpuCount(), 1);
  EXPECT_LE(UsableCpuCount(), total);
  if (total < 2) GTEST_SKIP() << "one allowed core";
  int seen = 0;
  std::thread narrowed([&] {
    // Two of the allowed cores, on this thread only.
    cpu_set_t two;
    CPU_ZERO(&two);
    int picked = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && picked < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++picked;
      }
    }
    if (sched_setaffinity(0, sizeof(two), &two) != 0) return;
    seen = UsableCpuCount();
  });
  narrowed.join();
  EXPECT_GE(seen, 1);
  EXPECT_LE(seen, 2);
  EXPECT_EQ(CodecThreadsForPicture(1920, 1080), CodecThreadCount(UsableCpuCount(), 1920, 1080));
  EXPECT_EQ(SliceEncoderThreadsForPicture(1920, 1080), SliceEncoderThreadCount(UsableCpuCount(), 1920, 1080));
}

}  // namespace
}  // namespace orvan::internal
