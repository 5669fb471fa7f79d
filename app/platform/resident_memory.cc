#include "platform/resident_memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// A mapping whose pages may be dropped: none of them is the process's own (a
// copied page would lose what was written to it).
bool Releasable(const Mapping& m) {
  return m.candidate && m.rssKiB != 0 && m.anonymousKiB == 0 && !m.locked && !m.special;
}

struct TrimPass {
  std::vector<Mapping> releasable;  // as /proc/self/smaps showed them
  std::vector<bool> done;
  CodePageTrim trim;
};

// Runs with the dynamic loader's lock held, so no library can be unloaded
// (and its addresses handed to other memory) between the check and the drop.
// Only the read-only segments of loaded objects are dropped: any other file
// mapping could be unmapped by another thread and its range reused for
// memory of its own while the trim runs.
int ReleaseLoadedSegments(dl_phdr_info* info, size_t, void* data) {
  auto* pass = static_cast<TrimPass*>(data);
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0 || ph.p_memsz == 0) continue;
    const uintptr_t from = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const uintptr_t to = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    for (size_t k = 0; k < pass->releasable.size(); ++k) {
      const Mapping& m = pass->releasable[k];
      const uintptr_t start = std::max(from, m.start);
      const uintptr_t end = std::min(to, m.end);
      if (start >= end) continue;
      if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) continue;
      if (pass->done[k]) continue;
      pass->done[k] = true;
      ++pass->trim.mappings;
      pass->trim.releasedKiB += m.rssKiB;
    }
  }
  return 0;
}

}  // namespace

void LimitResidentMemory() {
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
}

CodePageTrim TrimCodePages() {
  TrimPass pass;
  FILE* in = std::fopen("/proc/self/smaps", "re");
  if (in == nullptr) return pass.trim;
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
      // An entry's last line.
      if (have && Releasable(current)) pass.releasable.push_back(current);
      have = false;
    }
  }
  std::free(line);
  std::fclose(in);
  pass.done.assign(pass.releasable.size(), false);
  ::dl_iterate_phdr(ReleaseLoadedSegments, &pass);
  return pass.trim;
}

}  // namespace kestov
