#include "platform/process_integrity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/trusted_executable.h"

namespace kestov {
namespace {

// glibc's variables, besides the loader's own LD_ ones, that load code from a
// folder the environment names or change glibc itself. A toolkit's module
// variables (GTK_MODULES, which desktop sessions set for everyone,
// QT_PLUGIN_PATH) are left to the mapping check: a module of the system's is
// the system's, one from elsewhere is a file no system file.
constexpr std::array<std::string_view, 2> kLoaderVariables = {"GCONV_PATH", "GLIBC_TUNABLES"};

// Kernel mappings that are no one's code but the kernel's.
constexpr std::array<std::string_view, 2> kKernelCode = {"[vdso]", "[vsyscall]"};

// Names /proc/<pid>/maps gives shared memory that lives in no folder (SysV
// segments, memfd, shared anonymous memory); they end in " (deleted)".
constexpr std::array<std::string_view, 3> kSharedMemoryPrefixes = {"/SYSV", "/memfd:", "/dev/zero"};
constexpr std::string_view kDeleted = " (deleted)";

ProcessIntegrity Doubt(std::string why) { return {false, std::move(why)}; }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The value of the "<key>:" line of a status file; empty when missing.
std::string StatusLine(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (StartsWith(line, key) && line.size() > key.size() && line[key.size()] == ':')
      return line.substr(key.size() + 1);
  return {};
}

std::optional<ProcessIntegrity> CheckUser(const std::string& dir, uid_t user) {
  std::istringstream uids(StatusLine(dir + "/status", "Uid"));
  int count = 0;
  long long uid = 0;
  while (uids >> uid) {
    if (uid != static_cast<long long>(user)) return Doubt("it runs as another user");
    ++count;
  }
  if (count != 4) return Doubt("its status cannot be read");
  return std::nullopt;
}

// Every thread: a tracer attaches to threads, not to processes.
std::optional<ProcessIntegrity> CheckTracer(const std::string& dir) {
  DIR* tasks = ::opendir((dir + "/task").c_str());
  if (!tasks) return Doubt("its threads cannot be read");
  std::optional<ProcessIntegrity> doubt;
  int seen = 0;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string tracer = StatusLine(dir + "/task/" + entry->d_name + "/status", "TracerPid");
    // A thread that ended meanwhile has no status any more.
    if (tracer.empty()) continue;
    ++seen;
    if (std::strtol(tracer.c_str(), nullptr, 10) != 0) {
      doubt = Doubt("it is traced by process " + std::to_string(std::strtol(tracer.c_str(), nullptr, 10)));
      break;
    }
  }
  ::closedir(tasks);
  if (!doubt && seen == 0) return Doubt("its threads cannot be read");
  return doubt;
}

std::optional<ProcessIntegrity> CheckEnvironment(const std::string& dir) {
  std::ifstream in(dir + "/environ", std::ios::binary);
  if (!in) return Doubt("its environment cannot be read");
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (IsLoaderVariable(entry)) return Doubt("its environment sets " + entry.substr(0, entry.find('=')));
  }
  if (in.bad()) return Doubt("its environment cannot be read");
  return std::nullopt;
}

struct Mapping {
  bool executable = false;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  std::string path;
};

// One line of /proc/<pid>/maps: "start-end perms offset major:minor inode path".
std::optional<Mapping> ParseMapping(const std::string& line) {
  char perms[8] = {};
  unsigned major = 0, minor = 0;
  unsigned long long inode = 0;
  int pathAt = 0;
  if (std::sscanf(line.c_str(), "%*[0-9a-f]-%*[0-9a-f] %7s %*[0-9a-f] %x:%x %llu %n", perms, &major, &minor,
                  &inode, &pathAt) < 4)
    return std::nullopt;
  Mapping mapping;
  mapping.executable = perms[2] == 'x';
  mapping.major = major;
  mapping.minor = minor;
  mapping.inode = inode;
  if (pathAt > 0 && static_cast<size_t>(pathAt) <= line.size()) mapping.path = line.substr(static_cast<size_t>(pathAt));
  return mapping;
}

bool SharedMemory(const std::string& path) {
  if (!EndsWith(path, kDeleted)) return false;
  for (std::string_view prefix : kSharedMemoryPrefixes)
    if (StartsWith(path, prefix)) return true;
  return false;
}

// Whether the mapped file is a closed root file (or one the options trust),
// and still the file that was mapped.
bool SystemFileMapped(const Mapping& mapping, const ProcessIntegrityOptions& options) {
  struct stat file {};
  bool trusted = IsClosedRootFile(mapping.path, &file);
  if (!trusted) {
    for (const std::string& also : options.alsoTrustedFiles)
      trusted = trusted || (also == mapping.path && ::stat(also.c_str(), &file) == 0 && S_ISREG(file.st_mode));
  }
  return trusted && major(file.st_dev) == mapping.major && minor(file.st_dev) == mapping.minor &&
         file.st_ino == mapping.inode;
}

// The files `dir`'s process maps, or the doubt its anonymous memory raises.
std::optional<ProcessIntegrity> ReadMappings(const std::string& dir, std::vector<Mapping>* files) {
  std::ifstream in(dir + "/maps");
  if (!in) return Doubt("its memory map cannot be read");
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::optional<Mapping> mapping = ParseMapping(line);
    if (!mapping) return Doubt("its memory map cannot be read");
    const std::string& path = mapping->path;
    const bool kernelCode = std::find(kKernelCode.begin(), kKernelCode.end(), path) != kKernelCode.end();
    const bool anonymous = path.empty() || path[0] == '[' || SharedMemory(path);
    if (anonymous) {
      if (mapping->executable && !kernelCode) return Doubt("it runs code from anonymous memory");
      continue;
    }
    files->push_back(std::move(*mapping));
  }
  // An exited process has an empty map.
  if (lines == 0) return Doubt("it has ended");
  return std::nullopt;
}

std::optional<ProcessIntegrity> CheckFiles(const std::vector<Mapping>& files, const ProcessIntegrityOptions& options) {
  std::map<std::string, bool> checked;
  for (const Mapping& mapping : files) {
    auto [at, fresh] = checked.try_emplace(mapping.path + "\n" + std::to_string(mapping.inode), false);
    if (fresh) at->second = !EndsWith(mapping.path, kDeleted) && SystemFileMapped(mapping, options);
    if (!at->second) return Doubt("it maps " + mapping.path + ", which is not a system file");
  }
  return std::nullopt;
}

}  // namespace

bool IsLoaderVariable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (StartsWith(name, "LD_")) return true;
  for (std::string_view variable : kLoaderVariables)
    if (name == variable) return true;
  return false;
}

std::vector<std::string> WithoutLoaderVariables(std::vector<std::string> environment) {
  std::vector<std::string> kept;
  for (std::string& entry : environment)
    if (!IsLoaderVariable(entry)) kept.push_back(std::move(entry));
  return kept;
}

ProcessIntegrity CheckProcessIntegrity(pid_t pid, uid_t user, const ProcessIntegrityOptions& options) {
  if (pid <= 0) return Doubt("no process");
  const std::string dir = "/proc/" + std::to_string(pid);
  // Anonymous code is named before the environment, the files last.
  if (auto doubt = CheckUser(dir, user)) return *doubt;
  if (auto doubt = CheckTracer(dir)) return *doubt;
  std::vector<Mapping> files;
  if (auto doubt = ReadMappings(dir, &files)) return *doubt;
  if (auto doubt = CheckEnvironment(dir)) return *doubt;
  if (auto doubt = CheckFiles(files, options)) return *doubt;
  // Checked again: a tracer that attached while the map was read.
  if (auto doubt = CheckTracer(dir)) return *doubt;
  return {true, {}};
}

}  // namespace kestov
