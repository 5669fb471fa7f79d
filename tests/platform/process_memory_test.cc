// The allocator's treatment of a media process's memory.
#include "platform/process_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/sanitizers.h"

namespace orvan::internal {
namespace {

constexpr size_t kBlockBytes = 64 * 1024;  // heap blocks, below the mapping bound
constexpr size_t kBlocks = 1024;           // 64 MiB

size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

TEST(ProcessMemoryTest, FreedHeapBlocksGoBackToTheSystemWhenAsked) {
  if (!kGlibcAllocator) GTEST_SKIP() << "the sanitizer's allocator keeps its own free memory";
  std::vector<void*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    void* block = std::malloc(kBlockBytes);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5a, kBlockBytes);
    blocks.push_back(block);
  }
  // The last block stays: free space below it is not at the heap's top, so
  // the library keeps it on its own.
  for (size_t i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  const size_t heldKiB = ResidentKiB();
  ReturnFreeHeapToSystem();
  const size_t afterKiB = ResidentKiB();
  std::free(blocks.back());
  EXPECT_GT(heldKiB, afterKiB + 32 * 1024) << "held " << heldKiB << " KiB, after " << afterKiB << " KiB";
}

}  // namespace
}  // namespace orvan::internal
