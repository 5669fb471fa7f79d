// The application's update-check mode alone, for tests: `kestov_update_check
// --update-check [options]` does what `kestovvexi --update-check [options]`
// does (the internal configuration file named by VEXICAP_SDK_INTERNAL_CONFIG).
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "internal/internal_config.h"
#include "updater/update_command_line.h"

int main(int argc, char** argv) {
  if (const char* config = std::getenv("VEXICAP_SDK_INTERNAL_CONFIG"); config != nullptr && config[0] != '\0') {
    orvan::internal::InternalConfig::instance().setConfigPath(config);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.front() != "--update-check") {
    std::cerr << "usage: kestov_update_check --update-check [options]\n";
    return 2;
  }
  args.erase(args.begin());
  return kestov::runUpdateCommandLine(args, std::cout);
}
