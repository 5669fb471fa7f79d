// A private PulseAudio server for tests: its own socket, runtime and home
// folders in a temporary folder, so it neither sees nor disturbs a user's
// server. Works as root (the daemon only warns) and as a normal user.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class PulseServer {
 public:
  // Starts `pulseaudio` with no default script, only the native protocol on
  // our socket, the command-line protocol for pacmd, and `scriptLines` (e.g.
  // "load-module module-null-sink sink_name=spk rate=48000"). ok() tells
  // whether it answers.
  // `realTime`: the daemon schedules its device threads in real time (as
  // root); a null sink then keeps its clock on a busy machine, as a sound
  // card does, instead of catching up in bursts that run its clients dry.
  explicit PulseServer(const std::vector<std::string>& scriptLines, bool realTime = false);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // libpulse's address of the server ("unix:<folder>/native").
  std::string address() const { return "unix:" + dir_.file("native"); }

  // Runs `pactl <args>` (or `pacmd <args>`) against this server; returns the
  // exit code, stdout in `out` when given.
  int pactl(const std::string& args, std::string* out = nullptr) const;
  int pacmd(const std::string& args, std::string* out = nullptr) const;
  // `pactl` output trimmed of its line feed; empty on failure.
  std::string pactlText(const std::string& args) const;
  // The server's log so far (for failure messages).
  std::string log() const;

 private:
  int run(const std::string& tool, const std::string& args, std::string* out) const;

  TempDir dir_;
  ChildProcess daemon_;
  bool ok_ = false;
  std::string error_;
};

// Loads a null sink named `name` at 48 kHz stereo with `description`; returns
// the module index or -1.
int LoadNullSink(const PulseServer& server, const std::string& name, const std::string& description);
// Loads a null source (an input that records silence) likewise.
int LoadNullSource(const PulseServer& server, const std::string& name, const std::string& description);

}  // namespace orvan::test

namespace orvan::test {

// Starts `paplay` playing the sound file `path` into `sink` of `server`, its
// messages in `logPath`. False with the reason in `error` when it cannot start.
bool PlayIntoSink(const PulseServer& server, ChildProcess& player, const std::string& sink,
                  const std::string& path, const std::string& logPath, std::string* error);

}  // namespace orvan::test
