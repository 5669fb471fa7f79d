// The text of a tool's optional configuration file (`--config FILE`):
//   # a comment
//   listen = 127.0.0.1:8787
//   token-key-file = /etc/orvan/token.key
// one `name = value` a line, names as the long flags without dashes. Blank
// lines and lines starting with '#' are skipped; the value is the rest of the
// line with surrounding white space removed ('#' inside it is kept).
#pragma once

#include <string>
#include <vector>

namespace orvan::internal {

struct ConfigEntry {
  std::string name;
  std::string value;
  int line = 0;  // 1-based
};

// False with `error` ("line 3: expected name = value") on a malformed line.
bool ParseConfigText(const std::string& text, std::vector<ConfigEntry>* entries, std::string* error);

}  // namespace orvan::internal
