#include "shell/host_service.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "files/user_file.h"
#include "shell/app_log.h"

namespace kestov {
namespace {

// systemd unescapes C-style sequences and expands "%" and "$" in ExecStart;
// a path is quoted so that spaces and those characters stay literal. Control
// characters go as "\xHH": a raw line break would end the line and let the
// rest of the path read as further unit settings.
std::string QuoteExecArgument(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out + "\"";
}

// The first line of systemctl's complaint, cut to what a status line shows.
std::string FirstErrorLine(const std::string& errors) {
  constexpr size_t kMaxShown = 160;
  size_t begin = errors.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = errors.find_first_of("\r\n", begin);
  std::string line = errors.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (line.size() > kMaxShown) {
    line.resize(kMaxShown);
    // Not inside a UTF-8 character.
    while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
    if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80)) line.pop_back();
    line += "…";
  }
  return line;
}

}  // namespace

std::string HostStartFailureText(int status, const std::string& errors, const std::string& executable) {
  const std::string byHand = "请在终端运行 " + executable + " --host";
  if (status < 0) return "找不到 systemctl,没法把被控端装成用户服务。" + byHand;
  // systemctl says this when no user manager (systemd --user) runs for this
  // session: no user bus, or none at $XDG_RUNTIME_DIR.
  if (errors.find("Failed to connect to bus") != std::string::npos ||
      errors.find("Failed to connect to user scope bus") != std::string::npos ||
      errors.find("XDG_RUNTIME_DIR") != std::string::npos) {
    return "这个登录会话没有用户级 systemd(systemctl --user 连不上)。" + byHand;
  }
  std::string text = "被控端服务启动失败(systemctl 返回 " + std::to_string(status) + ")";
  const std::string why = FirstErrorLine(errors);
  if (!why.empty()) text += ":" + why;
  return text + "。看 journalctl --user -u " + kHostUnitName + ",或" + byHand;
}

std::string CurrentExecutablePath() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

HostService::HostService(std::shared_ptr<IProcessRunner> runner, std::string unitDir)
    : runner_(std::move(runner)), unit_dir_(std::move(unitDir)) {}

std::string HostService::unitText(const std::string& executable) {
  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=KestovVexi remote assistance host\n"
       << "PartOf=graphical-session.target\n"
       << "After=graphical-session.target\n"
       << "\n[Service]\n"
       << "Type=simple\n"
       << "ExecStart=" << QuoteExecArgument(executable) << " --host\n"
       // Any exit but 0 starts it again: a crash, or 75 after "重新启动".
       << "Restart=on-failure\n"
       << "RestartSec=" << kHostRestartSeconds << "\n"
       << "TimeoutStopSec=" << kHostStopTimeoutSeconds << "\n"
       << "StandardOutput=null\n"
       << "StandardError=null\n"
       << "\n[Install]\n"
       << "WantedBy=graphical-session.target\n";
  return unit.str();
}

std::string HostService::unitPath() const { return unit_dir_ + "/" + kHostUnitName; }

bool HostService::installed() const {
  struct stat st{};
  return ::stat(unitPath().c_str(), &st) == 0;
}

int HostService::systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--user"};
  all.insert(all.end(), args.begin(), args.end());
  return runner_->run("systemctl", all).status;
}

std::string HostService::launch(const std::string& executable) {
  std::string error;
  if (executable.empty()) {
    error = "找不到程序路径";
  } else {
    std::string text = unitText(executable);
    if (ReadUserFile(unitPath()).value_or("") != text) {
      if (!WriteUserFileAtomically(unitPath(), text)) {
        error = "写不了 ~/.config/systemd/user";
      } else {
        // A changed unit: the manager reloads it, and a running old host stops.
        systemctl({"daemon-reload"});
        systemctl({"stop", kHostUnitName});
      }
    }
    if (error.empty()) {
      systemctl({"enable", kHostUnitName});
      if (systemctl({"is-active", "--quiet", kHostUnitName}) != 0) {
        const ProcessResult started = runner_->runKeepingErrors("systemctl", {"--user", "start", kHostUnitName});
        if (started.status != 0) error = HostStartFailureText(started.status, started.errors, executable);
      }
    }
  }
  if (!error.empty()) AppLogf("[远程协助] 启动被控端失败: %s", error.c_str());
  return error;
}

void HostService::ensureIfInstalled(const std::string& executable) {
  if (installed()) launch(executable);
}

}  // namespace kestov
