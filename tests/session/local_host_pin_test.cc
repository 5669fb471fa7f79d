// The ./run.sh session's PIN helper: only with both variables, and only for
// the local host's own device code.
#include "session/wiring/local_host_pin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace kestov {
namespace {

TEST(LocalHostPin, AnswersOnlyTheLocalHostsOwnPromptInTheRunSession) {
  HostState host;
  host.pid = 42;
  host.code = "123456789";
  host.pin = "654321";
  host.online = true;
  struct Case {
    const char* name;
    const char* pinVariable;  // nullptr: unset
    const char* hooks;
    std::string device;
    std::optional<HostState> local;
    std::optional<std::string> answer;
  } cases[] = {
      {"the run session, its own host", "1", "1", "123456789", host, "654321"},
      {"another device: its prompt never sees this machine's PIN", "1", "1", "987654321", host, std::nullopt},
      {"outside the test hooks", "1", nullptr, "123456789", host, std::nullopt},
      {"hooks without the variable", nullptr, "1", "123456789", host, std::nullopt},
      {"no host runs here", "1", "1", "123456789", std::nullopt, std::nullopt},
      {"no device code", "1", "1", "", host, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.pinVariable ? setenv("VEXI_PIN_FROM_LOCAL_HOST", c.pinVariable, 1) : unsetenv("VEXI_PIN_FROM_LOCAL_HOST");
    c.hooks ? setenv("KESTOVVEXI_TEST_HOOKS", c.hooks, 1) : unsetenv("KESTOVVEXI_TEST_HOOKS");
    EXPECT_EQ(LocalHostPinAnswer(c.device, [&] { return c.local; }), c.answer);
  }
  unsetenv("VEXI_PIN_FROM_LOCAL_HOST");
  unsetenv("KESTOVVEXI_TEST_HOOKS");
}

}  // namespace
}  // namespace kestov
