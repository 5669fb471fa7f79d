// The application's "--update-check" mode: one update check from a shell,
// without installing, or the self-test of the rollout hash and the version
// comparison.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kestov {

// `args`: the arguments after "--update-check". Options (each takes the next
// argument): --manifest, --channel, --current, --platform, --device-id,
// --last-seen, --state-dir; "--selftest" anywhere runs the self-test.
// Prints "NAME detail" and returns 0 (READY), 10 (NOOP, or another check holds
// the lock), 20 (REJECT), 30 (NETWORK); the self-test prints one line per row
// and returns 0 when all pass, else 1.
int runUpdateCommandLine(const std::vector<std::string>& args, std::ostream& out);

// The self-test alone.
int RunUpdateSelfTest(std::ostream& out);

}  // namespace kestov
