#include "diagnostics/crash_handler.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// Everything reached from OnSignal below uses only the static buffers of this
// file and system calls that are async-signal-safe.

namespace {

constexpr int kSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};
constexpr int kSignalCount = 7;
constexpr size_t kMaxFrames = 128;
constexpr size_t kMaxModules = 1024;
constexpr size_t kMaxThreads = 512;
constexpr size_t kModulePathBytes = 256;
constexpr size_t kBuildIdBytes = 20;

struct Module {
  uintptr_t start = 0;
  uintptr_t end = 0;  // exclusive
  char path[kModulePathBytes] = {};
  uint8_t buildId[kBuildIdBytes] = {};
  uint8_t buildIdLength = 0;
  std::atomic<bool> loaded{false};
};

char g_reportPath[1024];
char g_reportTmpPath[1028];
char g_header[4096];
struct sigaction g_previousActions[kSignalCount];
unsigned char g_hooked[kSignalCount];
std::atomic<unsigned char> g_enabled{1};
std::atomic<unsigned char> g_handling{0};
char g_exceptionText[4096];
uint64_t g_exceptionFrames[kMaxFrames];
uint64_t g_exceptionFrameCount = 0;
std::atomic<unsigned char> g_hasException{0};
Module g_modules[kMaxModules];
std::atomic<uint64_t> g_moduleCount{0};
std::mutex g_moduleLock;
unsigned long long g_seenAdds = ~0ULL;
unsigned long long g_seenSubs = ~0ULL;
unsigned char g_moduleReferenced[kMaxModules];
uint64_t g_frames[kMaxFrames];
pid_t g_threads[kMaxThreads];
char g_direntBuffer[4096];

struct Writer {
  int fd = -1;
  size_t used = 0;
  char buffer[8192];
} g_writer;

alignas(16) char g_altStack[65536];
std::atomic<bool> g_altStackUsed{false};

std::mutex g_installLock;
bool g_installed = false;

// ---- output, digit by digit ----

void Flush() {
  size_t done = 0;
  while (done < g_writer.used) {
    const ssize_t n = write(g_writer.fd, g_writer.buffer + done, g_writer.used - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the rest of this buffer is lost; writing goes on
    done += static_cast<size_t>(n);
  }
  g_writer.used = 0;
}

void WChar(char c) {
  if (g_writer.used == sizeof(g_writer.buffer)) Flush();
  g_writer.buffer[g_writer.used++] = c;
}

void WStr(const char* text) {
  if (text == nullptr) return;
  for (; *text != '\0'; ++text) WChar(*text);
}

void WDec(uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) WChar(digits[--n]);
}

void WSignedDec(int64_t value) {
  if (value < 0) {
    WChar('-');
    WDec(static_cast<uint64_t>(0) - static_cast<uint64_t>(value));
  } else {
    WDec(static_cast<uint64_t>(value));
  }
}

// "0x", lower-case digits, zero-padded to `width` (0: minimal), at most 16.
void WHex(uint64_t value, int width) {
  char digits[16];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n < width && n < 16) digits[n++] = '0';
  WStr("0x");
  while (n > 0) WChar(digits[--n]);
}

// The text, then spaces up to 32 characters, always at least one.
void WPadded(const char* text) {
  size_t length = strlen(text);
  WStr(text);
  do {
    WChar(' ');
  } while (++length < 32);
}

const char* LastComponent(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGBUS: return "SIGBUS";
    case SIGSEGV: return "SIGSEGV";
    case SIGSYS: return "SIGSYS";
    default: return "SIG?";
  }
}

// The first loaded module holding the address, or -1.
long FindModule(uint64_t address) {
  const uint64_t count = g_moduleCount.load(std::memory_order_acquire);
  for (uint64_t i = 0; i < count; ++i) {
    const Module& m = g_modules[i];
    if (m.loaded.load(std::memory_order_relaxed) && m.start <= address && address < m.end) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

void WriteFrames(const uint64_t* frames, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    WDec(i);
    WStr(i < 10 ? "   " : i < 100 ? "  " : " ");
    const long index = FindModule(frames[i]);
    if (index >= 0) {
      const Module& m = g_modules[index];
      WPadded(LastComponent(m.path));
      WHex(frames[i], 16);
      g_moduleReferenced[index] = 1;
      WChar(' ');
      WHex(m.start, 0);
      WStr(" + ");
      WDec(frames[i] - m.start);
    } else {
      WPadded("???");
      WHex(frames[i], 16);
    }
    WChar('\n');
  }
}

// Reads memory of this process without faulting on a bad address.
bool SafeRead(uint64_t address, void* out, size_t size) {
  struct iovec local = {out, size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  const long n = syscall(SYS_process_vm_readv, getpid(), &local, 1UL, &remote, 1UL, 0UL);
  return n == static_cast<long>(size);
}

// The program counter, then the return addresses of the frame-pointer chain.
size_t CollectFrames(uint64_t pc, uint64_t fp) {
  size_t n = 0;
  if (pc != 0) g_frames[n++] = pc;
  while (n < kMaxFrames && fp != 0 && fp % 8 == 0) {
    uint64_t record[2];
    if (!SafeRead(fp, record, sizeof(record))) break;
    if (record[1] == 0) break;
    g_frames[n++] = record[1];
    if (record[0] <= fp) break;  // frames live at higher addresses; anything else is garbage
    fp = record[0];
  }
  return n;
}

// Thread ids of this process, in /proc order; 0 when the list is unreadable.
size_t ListThreads() {
  const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t count = 0;
  for (;;) {
    const long n = syscall(SYS_getdents64, fd, g_direntBuffer, sizeof(g_direntBuffer));
    if (n <= 0) break;
    for (long offset = 0; offset < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(g_direntBuffer + offset);
      offset += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9') continue;
      pid_t tid = 0;
      for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
      if (count < kMaxThreads) g_threads[count++] = tid;
    }
  }
  close(fd);
  return count;
}

// The thread's name from /proc, without the line break; empty when unreadable.
void ReadThreadName(pid_t tid, char* out, size_t size) {
  out[0] = '\0';
  char path[64] = "/proc/self/task/";
  size_t length = strlen(path);
  char digits[12];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid != 0);
  while (n > 0) path[length++] = digits[--n];
  memcpy(path + length, "/comm", 6);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, out, size - 1);
  close(fd);
  if (got < 0) got = 0;
  out[got] = '\0';
  for (ssize_t i = 0; i < got; ++i) {
    if (out[i] == '\n') out[i] = '\0';
  }
}

void WriteRegisters(const mcontext_t& mc) {
  static const char* const kNames[] = {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp",
                                       "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  static const int kIndex[] = {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP,
                               REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int i = 0; i < 16; ++i) {
    WStr(strlen(kNames[i]) == 2 ? "   " : "  ");
    WStr(kNames[i]);
    WStr(": ");
    WHex(static_cast<uint64_t>(mc.gregs[kIndex[i]]), 16);
    if (i % 4 == 3) WChar('\n');
  }
  WStr("  rip: ");
  WHex(static_cast<uint64_t>(mc.gregs[REG_RIP]), 16);
  WStr(" rflags: ");
  WHex(static_cast<uint64_t>(mc.gregs[REG_EFL]) & 0xFFFFFFFFu, 8);
  WChar('\n');
}

void WriteReport(int signal, siginfo_t* info, ucontext_t* context) {
  g_writer.used = 0;
  memset(g_moduleReferenced, 0, sizeof(g_moduleReferenced));
  WStr(g_header);
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  WStr("Crash Time (unix ms): ");
  WDec(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
  WStr("\n\nSignal: ");
  WStr(SignalName(signal));
  WStr(" (");
  WDec(static_cast<uint64_t>(signal));
  WChar(')');
  if (info != nullptr) {
    WStr(" code ");
    WSignedDec(info->si_code);
    WStr(" fault address ");
    WHex(reinterpret_cast<uint64_t>(info->si_addr), 16);
  }
  WChar('\n');
  if (g_hasException.load(std::memory_order_acquire) == 1) {
    WStr("Exception: ");
    WStr(g_exceptionText);
    WChar('\n');
    if (g_exceptionFrameCount != 0) {
      WStr("\nLast Exception Backtrace:\n");
      WriteFrames(g_exceptionFrames, g_exceptionFrameCount);
    }
  }

  // Only the crashed thread's registers can be read from here: the others
  // are listed by name.
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  const size_t threadCount = ListThreads();
  long crashed = -1;
  for (size_t i = 0; i < threadCount; ++i) {
    if (g_threads[i] == self) crashed = static_cast<long>(i);
  }
  WStr("\nCrashed Thread: ");
  if (crashed >= 0) {
    WDec(static_cast<uint64_t>(crashed));
  } else {
    WChar('?');
  }
  WChar('\n');
  for (size_t i = 0; i < threadCount; ++i) {
    const bool isCrashed = static_cast<long>(i) == crashed;
    WStr("\nThread ");
    WDec(i);
    WStr(isCrashed ? " Crashed:" : ":");
    char name[64];
    ReadThreadName(g_threads[i], name, sizeof(name));
    if (name[0] != '\0') {
      WChar(' ');
      WStr(name);
    }
    WChar('\n');
    if (!isCrashed || context == nullptr) {
      WStr("    (no thread state)\n");
      continue;
    }
    const mcontext_t& mc = context->uc_mcontext;
    const size_t n = CollectFrames(static_cast<uint64_t>(mc.gregs[REG_RIP]), static_cast<uint64_t>(mc.gregs[REG_RBP]));
    WriteFrames(g_frames, n);
  }
  if (crashed >= 0 && context != nullptr) {
    WStr("\nThread ");
    WDec(static_cast<uint64_t>(crashed));
    WStr(" crashed with thread state:\n");
    WriteRegisters(context->uc_mcontext);
  }

  WStr("\nBinary Images:\n");
  const uint64_t count = g_moduleCount.load(std::memory_order_acquire);
  for (uint64_t i = 0; i < count; ++i) {
    if (g_moduleReferenced[i] == 0) continue;
    const Module& m = g_modules[i];
    WHex(m.start, 0);
    WStr(" - ");
    WHex(m.end - 1, 0);
    WChar(' ');
    WStr(LastComponent(m.path));
    WStr(" x86_64 <");
    for (uint8_t b = 0; b < m.buildIdLength; ++b) {
      WChar("0123456789abcdef"[m.buildId[b] >> 4]);
      WChar("0123456789abcdef"[m.buildId[b] & 0xF]);
    }
    WStr("> ");
    WStr(m.path);
    WChar('\n');
  }
  WStr("\nEOF\n");
  Flush();
}

void OnSignal(int signal, siginfo_t* info, void* rawContext) {
  // Any further fatal signal goes straight to the earlier disposition.
  for (int i = 0; i < kSignalCount; ++i) {
    if (g_hooked[i] == 1) sigaction(kSignals[i], &g_previousActions[i], nullptr);
  }
  const int savedErrno = errno;
  if (g_handling.exchange(1) == 0 && g_enabled.load(std::memory_order_acquire) == 1) {
    const int fd = open(g_reportTmpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      g_writer.fd = fd;
      WriteReport(signal, info, static_cast<ucontext_t*>(rawContext));
      close(fd);
      rename(g_reportTmpPath, g_reportPath);
    }
  }
  errno = savedErrno;
  // Pending until the handler returns (the signal is blocked meanwhile); a
  // fault re-executes its instruction and faults again either way.
  raise(signal);
}

// ---- module list, read outside the handler ----

struct ModuleInfo {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string path;
  uint8_t buildId[kBuildIdBytes] = {};
  uint8_t buildIdLength = 0;
};

struct ModuleScan {
  std::vector<ModuleInfo> modules;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  std::string executable;
};

void ReadBuildId(const dl_phdr_info* info, const ElfW(Phdr)& header, ModuleInfo& out) {
  const char* note = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
  const char* end = note + header.p_memsz;
  while (note + sizeof(ElfW(Nhdr)) <= end) {
    const auto* nh = reinterpret_cast<const ElfW(Nhdr)*>(note);
    const char* name = note + sizeof(ElfW(Nhdr));
    const char* desc = name + ((nh->n_namesz + 3) & ~3u);
    if (nh->n_type == NT_GNU_BUILD_ID && nh->n_namesz == 4 && memcmp(name, "GNU", 4) == 0) {
      out.buildIdLength = static_cast<uint8_t>(nh->n_descsz < kBuildIdBytes ? nh->n_descsz : kBuildIdBytes);
      memcpy(out.buildId, desc, out.buildIdLength);
      return;
    }
    note = desc + ((nh->n_descsz + 3) & ~3u);
  }
}

int ScanModule(dl_phdr_info* info, size_t, void* data) {
  auto* scan = static_cast<ModuleScan*>(data);
  scan->adds = info->dlpi_adds;
  scan->subs = info->dlpi_subs;
  ModuleInfo module;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD) {
      const uintptr_t start = info->dlpi_addr + header.p_vaddr;
      const uintptr_t end = start + header.p_memsz;
      if (module.start == 0 || start < module.start) module.start = start;
      if (end > module.end) module.end = end;
    } else if (header.p_type == PT_NOTE && module.buildIdLength == 0) {
      ReadBuildId(info, header, module);
    }
  }
  if (module.start == 0) return 0;
  const char* name = info->dlpi_name;
  module.path = name != nullptr && name[0] != '\0' ? name : (scan->modules.empty() ? scan->executable : "???");
  scan->modules.push_back(std::move(module));
  return 0;
}

std::string ExecutablePath() {
  char path[kModulePathBytes];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("???");
}

void CopyText(char* out, size_t size, const char* text) {
  size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
  if (n > 0) memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

extern "C" void OrvanCrashHandlerRefreshModules(void) {
  ModuleScan scan;
  scan.executable = ExecutablePath();
  dl_iterate_phdr(ScanModule, &scan);
  std::lock_guard<std::mutex> lock(g_moduleLock);
  if (scan.adds == g_seenAdds && scan.subs == g_seenSubs) return;
  g_seenAdds = scan.adds;
  g_seenSubs = scan.subs;
  // Entries are never reused: the handler may be reading them right now.
  const uint64_t count = g_moduleCount.load(std::memory_order_relaxed);
  std::vector<bool> present(count, false);
  uint64_t next = count;
  for (const ModuleInfo& info : scan.modules) {
    bool known = false;
    for (uint64_t i = 0; i < count; ++i) {
      if (g_modules[i].start == info.start && g_modules[i].end == info.end && info.path == g_modules[i].path) {
        present[i] = known = true;
        break;
      }
    }
    if (known || next >= kMaxModules) continue;
    Module& m = g_modules[next++];
    m.start = info.start;
    m.end = info.end;
    CopyText(m.path, sizeof(m.path), info.path.c_str());
    memcpy(m.buildId, info.buildId, sizeof(m.buildId));
    m.buildIdLength = info.buildIdLength;
    m.loaded.store(true, std::memory_order_relaxed);
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (!present[i]) g_modules[i].loaded.store(false, std::memory_order_relaxed);
  }
  g_moduleCount.store(next, std::memory_order_release);
}

extern "C" bool OrvanCrashHandlerInstall(const char* reportPath, const char* header) {
  std::lock_guard<std::mutex> lock(g_installLock);
  if (g_installed) return true;
  g_installed = true;
  CopyText(g_reportPath, sizeof(g_reportPath), reportPath);
  const size_t length = strlen(g_reportPath);
  memcpy(g_reportTmpPath, g_reportPath, length);
  memcpy(g_reportTmpPath + length, ".tmp", 5);
  CopyText(g_header, sizeof(g_header), header);
  OrvanCrashHandlerRefreshModules();
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  bool any = false;
  for (int i = 0; i < kSignalCount; ++i) {
    g_hooked[i] = sigaction(kSignals[i], &action, &g_previousActions[i]) == 0 ? 1 : 0;
    any = any || g_hooked[i] == 1;
  }
  return any;
}

extern "C" int OrvanCrashHandlerInstallAltStackOnCurrentThread(void) {
  stack_t current = {};
  const int query = sigaltstack(nullptr, &current);
  if (query == 0 && (current.ss_flags & SS_DISABLE) == 0) return 0;
  if (g_altStackUsed.exchange(true)) return query;
  stack_t stack = {};
  stack.ss_sp = g_altStack;
  stack.ss_size = sizeof(g_altStack);
  stack.ss_flags = 0;
  return sigaltstack(&stack, nullptr);
}

extern "C" void OrvanCrashHandlerSetEnabled(bool enabled) {
  g_enabled.store(enabled ? 1 : 0, std::memory_order_release);
}

extern "C" bool OrvanCrashHandlerIsEnabled(void) { return g_enabled.load(std::memory_order_acquire) == 1; }

extern "C" void OrvanCrashHandlerRecordException(const char* text, const uint64_t* frames, size_t count) {
  CopyText(g_exceptionText, sizeof(g_exceptionText), text);
  const size_t n = frames != nullptr ? (count < kMaxFrames ? count : kMaxFrames) : 0;
  for (size_t i = 0; i < n; ++i) g_exceptionFrames[i] = frames[i];
  g_exceptionFrameCount = n;
  g_hasException.store(1, std::memory_order_release);
}
