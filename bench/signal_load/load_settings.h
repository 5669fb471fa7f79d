// The command line of orvan-signal-load.
#pragma once

#include <string>

namespace orvan::bench {

struct LoadSettings {
  std::string server;                // orvan-signal executable
  std::string scenario = "all";      // all | baseline | rooms | big-room
  // "rooms": ONE_TO_ONE rooms of two (the options of the first version of this tool).
  int pairs = 5000;
  double seconds = 10;  // per scenario: half paced, half saturated
  int window = 4;       // saturated: messages in flight per client
  int rate = 20000;     // paced: messages per second offered in all
  // "baseline": the setting of the earlier figures, run again for a same-run comparison.
  int baselinePairs = 500;
  int baselineRate = 10000;
  // "big-room": one GROUP room.
  int groupMembers = 1000;
  int groupSenders = 10;
  double groupBroadcastRate = 20;  // MESSAGEs to all per second, in all
  int groupDirectRate = 2000;      // MESSAGEs to one member per second, in all
  // Placement: "none" leaves both unpinned; an empty load list takes every other allowed CPU.
  std::string serverCpus = "0,1";
  std::string loadCpus;
  int threads = 0;              // generator threads; 0: one per load CPU, at most 4
  int clientsPerAddress = 200;  // connections per loopback source address; 0: all from 127.0.0.1
  bool help = false;
};

extern const char kLoadUsage[];

// Reads argv (`--opt value` or `--opt=value`); false with `error` set on a usage error.
bool ParseLoadSettings(int argc, char** argv, LoadSettings* out, std::string* error);

}  // namespace orvan::bench
