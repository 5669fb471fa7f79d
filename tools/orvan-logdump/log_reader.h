// Reads the SDK's log files back: plain files as they are, encrypted files
// decrypted with the private key.
#pragma once

#include <string>

#include "log_private_key.h"

namespace orvan::tools {

struct LogReadResult {
  bool ok = false;
  bool encrypted = false;
  // Set with !ok when the key given does not open this file.
  bool wrongKey = false;
  // Complete records (lines) in file order.
  std::string text;
  // Set when !ok, or when the file ends in a truncated frame.
  std::string error;
  bool truncated = false;
};

bool IsEncryptedLog(const std::string& bytes);
// Decodes the bytes of one log file. `key` is needed only for encrypted files.
LogReadResult ReadLogBytes(const std::string& bytes, const LogPrivateKey* key);
// The same with the key's PEM text, parsed for this one call.
LogReadResult ReadLogBytes(const std::string& bytes, const std::string& privateKeyPem);

}  // namespace orvan::tools
