// Runs one peer program twice side by side, as "alice" and as "bob", each
// signing in to the same real peer server and waiting to see the other
// there. The program takes --peer-server URL --api-key K --user U --peer P
// --log-dir DIR --timeout SECONDS and prints its lines on stdout.
#pragma once

#include <filesystem>
#include <string>

#include "support/peer_server_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace orvan::test {

struct PeerServerPairRun {
  std::string codes;  // "<alice's exit status> <bob's>\n"
  std::string alice;  // their output
  std::string bob;
  std::string both;   // both outputs and the peer server's log, for failure messages
};

inline PeerServerPairRun RunPeerServerPair(const std::string& program, const PeerServerProcess& peers,
                                           const TempDir& dir, int timeoutSeconds, int killAfterSeconds) {
  const auto side = [&](const std::string& user, const std::string& peer) {
    std::filesystem::create_directories(dir.file("logs-" + user));
    return "XDG_CONFIG_HOME=" + ShellQuote(dir.file("config")) + " timeout -s KILL " +
           std::to_string(killAfterSeconds) + " " + ShellQuote(program) + " --peer-server " +
           ShellQuote(peers.url()) + " --api-key " + ShellQuote(peers.apiKey()) + " --user " + user + " --peer " +
           peer + " --log-dir " + ShellQuote(dir.file("logs-" + user)) + " --timeout " +
           std::to_string(timeoutSeconds) + " >" + ShellQuote(dir.file(user + ".out")) + " 2>&1";
  };
  PeerServerPairRun run;
  if (RunCommand(side("alice", "bob") + " & a=$!; " + side("bob", "alice") + "; b=$?; wait $a; echo \"$? $b\"",
                 run.codes) != 0) {
    run.codes = "(the shell failed) " + run.codes;
  }
  run.alice = ReadFile(dir.file("alice.out"));
  run.bob = ReadFile(dir.file("bob.out"));
  run.both = "---- alice ----\n" + run.alice + "---- bob ----\n" + run.bob + peers.logText();
  return run;
}

}  // namespace orvan::test
