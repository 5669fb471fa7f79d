// Whether a running process is its own: real processes of the system's
// programs, started clean or steered by another program (loader variables,
// a tracer, a library from a folder anyone may write, code in anonymous
// memory).
#include "platform/process_integrity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace kestov {
namespace {

constexpr const char* kSleep = "/usr/bin/sleep";
constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";
// A small library of the system's, root's file under /usr/lib.
constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

std::string MapsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether `pid` runs sleep with its libraries loaded (the loader is done).
bool SleepLoaded(pid_t pid) {
  const std::string maps = MapsOf(pid);
  return maps.find(kSleep) != std::string::npos && maps.find("libc.so.6") != std::string::npos;
}

TEST(ProcessIntegrityTest, OnlyAProcessNoOtherProgramSteersIsIntact) {
  orvan::test::TempDir dir;
  // The same library in a folder anyone may write into (/tmp).
  const std::string copied = dir.file("libz.so.1");
  {
    std::ifstream in(kSystemLibrary, std::ios::binary);
    std::ofstream(copied, std::ios::binary) << in.rdbuf();
  }
  enum class Steer { kNone, kTracer };
  struct Case {
    const char* name;
    std::vector<std::string> command;  // after "env -i": nothing of this test's environment
    Steer steer;
    uid_t user;
    const char* doubt;  // part of the doubt; null: intact
  } cases[] = {
      {"clean", {kSleep, "30"}, Steer::kNone, ::getuid(), nullptr},
      {"another user's", {kSleep, "30"}, Steer::kNone, ::getuid() + 4242, "another user"},
      // A library of the system's: the files pass, the environment does not.
      {"LD_PRELOAD", {"LD_PRELOAD=" + std::string(kSystemLibrary), kSleep, "30"}, Steer::kNone, ::getuid(),
       "LD_PRELOAD"},
      {"LD_LIBRARY_PATH", {"LD_LIBRARY_PATH=" + dir.path(), kSleep, "30"}, Steer::kNone, ::getuid(),
       "LD_LIBRARY_PATH"},
      {"LD_AUDIT", {"LD_AUDIT=" + std::string(kSystemLibrary), kSleep, "30"}, Steer::kNone, ::getuid(), "LD_AUDIT"},
      {"GCONV_PATH", {"GCONV_PATH=" + dir.path(), kSleep, "30"}, Steer::kNone, ::getuid(), "GCONV_PATH"},
      // No variable at all: the loader told on its command line to load a
      // library from /tmp.
      {"library from /tmp", {kLoader, "--preload", copied, kSleep, "30"}, Steer::kNone, ::getuid(), "libz.so.1"},
      {"traced", {kSleep, "30"}, Steer::kTracer, ::getuid(), "traced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {"/usr/bin/env", "-i"};
    command.insert(command.end(), c.command.begin(), c.command.end());
    orvan::test::ChildProcess process;
    std::string error;
    ASSERT_TRUE(process.spawn(command, dir.file("log"), &error)) << error;
    ASSERT_TRUE(orvan::test::WaitUntil([&] { return SleepLoaded(process.pid()); })) << MapsOf(process.pid());
    if (c.steer == Steer::kTracer) {
      ASSERT_EQ(::ptrace(PTRACE_SEIZE, process.pid(), nullptr, nullptr), 0);
    }
    const ProcessIntegrity integrity = CheckProcessIntegrity(process.pid(), c.user);
    if (c.doubt) {
      EXPECT_FALSE(integrity.intact);
      EXPECT_NE(integrity.doubt.find(c.doubt), std::string::npos) << integrity.doubt;
    } else {
      EXPECT_TRUE(integrity.intact) << integrity.doubt;
    }
    // A traced process stops for a signal until its tracer lets it go.
    if (c.steer == Steer::kTracer) ::kill(process.pid(), SIGKILL);
    process.stop();
  }
  EXPECT_FALSE(CheckProcessIntegrity(0, ::getuid()).intact);
}

// A copy of this test process that runs `prepare`, hands its result back
// and then waits to be killed; its pid, or -1.
pid_t ForkPrepared(const std::function<long()>& prepare, long* result) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const long value = prepare();
    (void)!::write(ready[1], &value, sizeof value);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  if (child > 0 && ::read(ready[0], result, sizeof *result) != static_cast<ssize_t>(sizeof *result)) *result = 0;
  ::close(ready[0]);
  return child;
}

TEST(ProcessIntegrityTest, CodeInAnonymousMemoryIsNotIntact) {
  long mapped = 0;
  const pid_t child = ForkPrepared(
      [] {
        // What an injected piece of code, or a JIT, looks like.
        void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return code == MAP_FAILED ? 0L : 1L;
      },
      &mapped);
  ASSERT_GT(child, 0);
  EXPECT_EQ(mapped, 1);
  const ProcessIntegrity integrity = CheckProcessIntegrity(child, ::getuid());
  EXPECT_FALSE(integrity.intact);
  EXPECT_NE(integrity.doubt.find("anonymous memory"), std::string::npos) << integrity.doubt;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessIntegrityTest, ATracerOnAnyThreadIsSeen) {
  // A tracer attaches to threads: one on a thread other than the first
  // shows only in that thread's status.
  long second = 0;
  const pid_t child = ForkPrepared(
      [] {
        static std::atomic<long> tid{0};
        new std::thread([] {
          tid = ::syscall(SYS_gettid);
          for (;;) ::pause();
        });
        while (tid == 0) std::this_thread::yield();
        return tid.load();
      },
      &second);
  ASSERT_GT(child, 0);
  const pid_t tid = static_cast<pid_t>(second);
  ASSERT_GT(tid, 0);
  ASSERT_NE(tid, child);
  ASSERT_EQ(::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr), 0);
  const ProcessIntegrity integrity = CheckProcessIntegrity(child, ::getuid());
  EXPECT_FALSE(integrity.intact);
  EXPECT_NE(integrity.doubt.find("traced"), std::string::npos) << integrity.doubt;
  ::kill(child, SIGKILL);
  // The traced thread is reaped by its tracer first, then the process.
  ::waitpid(tid, nullptr, __WALL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcessIntegrityTest, TheHostStartsProgramsWithoutLoaderVariables) {
  const std::vector<std::string> kept = WithoutLoaderVariables(
      {"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so", "LD_BIND_NOW=1", "GCONV_PATH=/tmp", "DISPLAY=:1", "XLD_PRELOAD=y",
       "GLIBC_TUNABLES=glibc.malloc.check=3"});
  EXPECT_EQ(kept, (std::vector<std::string>{"PATH=/usr/bin", "DISPLAY=:1", "XLD_PRELOAD=y"}));
}

}  // namespace
}  // namespace kestov
