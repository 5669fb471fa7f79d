// Reads the SDK's log files back: plain files as they are, encrypted files
// decrypted with the private key.
#pragma once

#include <string>

namespace orvan::tools {

struct LogReadResult {
  bool ok = false;
  bool encrypted = false;
  // Complete records (lines) in file order.
  std::string text;
  // Set when !ok, or when the file ends in a truncated frame.
  std::string error;
  bool truncated = false;
};

bool IsEncryptedLog(const std::string& bytes);
// Decodes the bytes of one log file. `privateKeyPem` is needed only for
// encrypted files.
LogReadResult ReadLogBytes(const std::string& bytes, const std::string& privateKeyPem);

}  // namespace orvan::tools
