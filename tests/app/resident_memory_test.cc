// Giving back resident pages: only pages that come back unchanged from their
// file are dropped; what the process wrote, wherever it lives, stays.
#include "platform/resident_memory.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace kestov {
namespace {

constexpr size_t kPages = 32;

// The resident KiB of the mapping that starts at `start`, -1 when none does.
long MappingRssKiB(const void* start) {
  char header[32];
  std::snprintf(header, sizeof header, "%lx-", reinterpret_cast<unsigned long>(start));
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind(header, 0) == 0) inside = true;
    if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return -1;
}

// The start of the mapping that holds `address`, or null.
const void* MappingHolding(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream in("/proc/self/smaps");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && start <= at && at < end) {
      return reinterpret_cast<const void*>(start);
    }
  }
  return nullptr;
}

struct Segment {
  const char* library;
  const uint8_t* start = nullptr;
  size_t size = 0;
};

// The largest read-only segment of the loaded library whose name holds `library`.
int FindReadOnlySegment(dl_phdr_info* info, size_t, void* data) {
  auto* found = static_cast<Segment*>(data);
  if (std::strstr(info->dlpi_name, found->library) == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) == 0 && ph.p_memsz > found->size) {
      found->start = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
      found->size = ph.p_memsz;
    }
  }
  return 1;
}

// Byte i of the file's contents.
uint8_t FileByte(size_t i) { return static_cast<uint8_t>(i * 7 + i / 4096); }

TEST(ResidentMemoryTest, OnlyPagesThatComeBackUnchangedFromTheirFileAreGivenBack) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t size = kPages * page;
  orvan::test::TempDir dir;
  const std::string path = dir.file("code.bin");
  {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = FileByte(i);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), size);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int fdWrite = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fdWrite, 0);

  struct Case {
    const char* name;
    bool file;       // mapped from the file, else anonymous
    int prot;        // at the trim
    int flags;
    bool written;    // one byte written before the trim (then made read-only where prot says)
    bool givenBack;
  } cases[] = {
      // Not a loaded object: another thread could unmap it during the trim.
      {"read-only private file mapping, read", true, PROT_READ, MAP_PRIVATE, false, false},
      {"executable private file mapping, read", true, PROT_READ | PROT_EXEC, MAP_PRIVATE, false, false},
      // As a library's relocated constants: written, then read-only.
      {"private file mapping written, then read-only", true, PROT_READ, MAP_PRIVATE, true, false},
      {"writable private file mapping, read", true, PROT_READ | PROT_WRITE, MAP_PRIVATE, false, false},
      {"shared file mapping, read", true, PROT_READ, MAP_SHARED, false, false},
      {"anonymous memory written, then read-only", false, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int mapFd = !c.file ? -1 : (c.flags & MAP_SHARED) != 0 ? fdWrite : fd;
    const int initialProt = c.written || (c.prot & PROT_WRITE) != 0 ? PROT_READ | PROT_WRITE : PROT_READ;
    auto* bytes = static_cast<uint8_t*>(::mmap(nullptr, size, initialProt, c.flags, mapFd, 0));
    ASSERT_NE(bytes, MAP_FAILED);
    if (!c.file) {
      for (size_t i = 0; i < size; ++i) bytes[i] = FileByte(i);  // the same contents, the process's own
    }
    if (c.written) bytes[page + 3] = 0xA5;
    ASSERT_EQ(::mprotect(bytes, size, c.prot), 0);
    uint64_t sum = 0;
    for (size_t i = 0; i < size; i += page) sum += bytes[i];  // every page resident
    ASSERT_GT(sum, 0u);
    ASSERT_EQ(MappingRssKiB(bytes), static_cast<long>(size / 1024));

    const CodePageTrim trim = TrimCodePages();

    if (c.givenBack) {
      EXPECT_EQ(MappingRssKiB(bytes), 0);
      EXPECT_GE(trim.releasedKiB, size / 1024);
    } else {
      EXPECT_EQ(MappingRssKiB(bytes), static_cast<long>(size / 1024));
    }
    for (size_t i = 0; i < size; ++i) {
      const uint8_t expected = c.written && i == page + 3 ? 0xA5 : FileByte(i);
      if (bytes[i] != expected) {
        ADD_FAILURE() << "byte " << i << " is " << int(bytes[i]) << ", was " << int(expected);
        break;
      }
    }
    ::munmap(bytes, size);
  }
  ::close(fd);
  ::close(fdWrite);
}

TEST(ResidentMemoryTest, ALoadedLibrarysReadOnlySegmentIsGivenBackAndReadsTheSameAfter) {
  void* handle = ::dlopen("libz.so.1", RTLD_NOW);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  Segment segment{"libz.so"};
  ::dl_iterate_phdr(FindReadOnlySegment, &segment);
  ASSERT_NE(segment.start, nullptr);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Whole pages inside the segment, all made resident and kept for comparing.
  const uintptr_t first = (reinterpret_cast<uintptr_t>(segment.start) + page - 1) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(segment.start) + segment.size) & ~(page - 1);
  ASSERT_GT(last, first);
  const auto* bytes = reinterpret_cast<const uint8_t*>(first);
  const std::vector<uint8_t> before(bytes, bytes + (last - first));
  const void* mapping = MappingHolding(bytes);
  ASSERT_NE(mapping, nullptr);
  ASSERT_GT(MappingRssKiB(mapping), 0);

  const CodePageTrim trim = TrimCodePages();

  EXPECT_GT(trim.mappings, 0u);
  EXPECT_EQ(MappingRssKiB(mapping), 0);
  EXPECT_EQ(std::memcmp(before.data(), bytes, before.size()), 0);
  ::dlclose(handle);
}

}  // namespace
}  // namespace kestov
