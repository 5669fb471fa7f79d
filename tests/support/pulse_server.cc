#include "support/pulse_server.h"

#include <sys/stat.h>

#include "support/run_command.h"
#include "support/wait_until.h"

namespace orvan::test {

PulseServer::PulseServer(const std::vector<std::string>& scriptLines, bool realTime) {
  for (const char* sub : {"runtime", "home", "state"}) ::mkdir(dir_.file(sub).c_str(), 0700);
  std::string script = "load-module module-native-protocol-unix socket=" + dir_.file("native") +
                       " auth-anonymous=1\n"
                       "load-module module-cli-protocol-unix socket=" +
                       dir_.file("runtime/cli") + "\n";
  for (const auto& line : scriptLines) script += line + "\n";
  const std::string scriptPath = dir_.write("server.pa", script);
  // Its folders point into ours; realtime scheduling (unless asked for) and
  // the idle exit are off so that it runs the same as root, as a user and
  // under load. Shared memory
  // is off: with it, pulseaudio 16 aborts now and then on a loaded machine
  // (memblock import accounting) when a playback stream ends while a monitor
  // records its sound; clients then send their sound over the socket.
  const std::vector<std::string> args = {
      "/usr/bin/env",
      "HOME=" + dir_.file("home"),
      "XDG_RUNTIME_DIR=" + dir_.file("runtime"),
      "PULSE_RUNTIME_PATH=" + dir_.file("runtime"),
      "PULSE_STATE_PATH=" + dir_.file("state"),
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "/usr/bin/pulseaudio",
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      realTime ? "--realtime=yes" : "--realtime=no",
      realTime ? "--high-priority=yes" : "--high-priority=no",
      "--disable-shm=yes",
      "--log-target=stderr",
      "-F",
      scriptPath,
  };
  if (!daemon_.spawn(args, dir_.file("pulseaudio.log"), &error_)) return;
  ok_ = WaitUntil([&] { return pactl("info") == 0 || !daemon_.running(); },
                  std::chrono::seconds(20)) &&
        pactl("info") == 0;
  if (!ok_) error_ = "pulseaudio did not answer; its log:\n" + log();
}

PulseServer::~PulseServer() { daemon_.stop(); }

int PulseServer::run(const std::string& tool, const std::string& args, std::string* out) const {
  std::string ignored;
  const std::string command = "env PULSE_SERVER=" + ShellQuote(address()) +
                              " PULSE_RUNTIME_PATH=" + ShellQuote(dir_.file("runtime")) +
                              " HOME=" + ShellQuote(dir_.file("home")) + " " + tool + " " + args +
                              " 2>/dev/null";
  return RunCommand(command, out != nullptr ? *out : ignored);
}

int PulseServer::pactl(const std::string& args, std::string* out) const {
  return run("pactl", args, out);
}

int PulseServer::pacmd(const std::string& args, std::string* out) const {
  return run("pacmd", args, out);
}

std::string PulseServer::pactlText(const std::string& args) const {
  std::string out;
  if (pactl(args, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string PulseServer::log() const { return ReadFile(dir_.file("pulseaudio.log")); }

int LoadNullSink(const PulseServer& server, const std::string& name, const std::string& description) {
  const std::string text = server.pactlText("load-module module-null-sink sink_name=" + ShellQuote(name) +
                                            " rate=48000 channels=2 sink_properties=device.description=" +
                                            ShellQuote(description));
  return text.empty() ? -1 : std::stoi(text);
}

int LoadNullSource(const PulseServer& server, const std::string& name,
                   const std::string& description) {
  const std::string text = server.pactlText("load-module module-null-source source_name=" +
                                            ShellQuote(name) + " rate=48000 channels=2 description=" +
                                            ShellQuote(description));
  return text.empty() ? -1 : std::stoi(text);
}

}  // namespace orvan::test

namespace orvan::test {

bool PlayIntoSink(const PulseServer& server, ChildProcess& player, const std::string& sink,
                  const std::string& path, const std::string& logPath, std::string* error) {
  return player.spawn({"/usr/bin/paplay", "--server=" + server.address(), "--device=" + sink, path},
                      logPath, error);
}

}  // namespace orvan::test
