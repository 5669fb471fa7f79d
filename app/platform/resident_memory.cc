#include "platform/resident_memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestov {

namespace {

// Threads that malloc at once share these; each arena keeps its own free
// memory, so one per thread (glibc's default, up to 8 per core) holds more.
constexpr int kMallocArenas = 4;

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool candidate = false;  // read-only, private, backed by a file
  size_t rssKiB = 0;
  size_t anonymousKiB = 0;
  bool locked = false;
  bool special = false;  // device memory or similar: not ours to drop
};

// "start-end perms offset dev inode path"
bool ParseHeader(const char* line, Mapping* out) {
  unsigned long start = 0, end = 0, inode = 0;
  char perms[8] = {};
  int pathAt = 0;
  if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &start, &end, perms, &inode, &pathAt) < 4) return false;
  *out = Mapping{};
  out->start = start;
  out->end = end;
  const char* path = line + pathAt;
  const bool readOnly = std::strlen(perms) >= 4 && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p';
  out->candidate = readOnly && inode != 0 && path[0] == '/' && std::strncmp(path, "/dev/", 5) != 0 &&
                   std::strstr(path, " (deleted)") == nullptr;
  return true;
}

bool HasFlag(const char* flags, const char* flag) {
  const size_t n = std::strlen(flag);
  for (const char* p = flags; (p = std::strstr(p, flag)) != nullptr; p += n) {
    const bool startsWord = p == flags || p[-1] == ' ';
    const bool endsWord = p[n] == ' ' || p[n] == '\n' || p[n] == '\0';
    if (startsWord && endsWord) return true;
  }
  return false;
}

// Drops the mapping's pages when none of them is the process's own (a
// copied page would lose what was written to it).
void Release(const Mapping& m, CodePageTrim* trim) {
  if (!m.candidate || m.rssKiB == 0 || m.anonymousKiB != 0 || m.locked || m.special) return;
  if (::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) != 0) return;
  ++trim->mappings;
  trim->releasedKiB += m.rssKiB;
}

}  // namespace

void LimitResidentMemory() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

CodePageTrim TrimCodePages() {
  CodePageTrim trim;
  FILE* in = std::fopen("/proc/self/smaps", "re");
  if (in == nullptr) return trim;
  char* line = nullptr;
  size_t capacity = 0;
  Mapping current;
  bool have = false;
  while (::getline(&line, &capacity, in) > 0) {
    Mapping next;
    if (ParseHeader(line, &next)) {
      current = next;
      have = true;
      continue;
    }
    if (std::strncmp(line, "Rss:", 4) == 0) current.rssKiB = std::strtoul(line + 4, nullptr, 10);
    if (std::strncmp(line, "Anonymous:", 10) == 0) current.anonymousKiB = std::strtoul(line + 10, nullptr, 10);
    if (std::strncmp(line, "VmFlags:", 8) == 0) {
      current.locked = HasFlag(line + 8, "lo");
      current.special = HasFlag(line + 8, "io") || HasFlag(line + 8, "pf");
      // An entry's last line: decide now, while the mapping is as just read.
      if (have) Release(current, &trim);
      have = false;
    }
  }
  std::free(line);
  std::fclose(in);
  return trim;
}

}  // namespace kestov
