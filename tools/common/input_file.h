// Reading files a tool is given by name (logs, keys, configuration), with the
// cause of a refusal in the message: "/tmp is a folder", "/dev/zero is not a
// regular file (a character device)", "cannot read x: No such file or directory".
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace orvan::internal {

struct InputFileRules {
  // Pipes and FIFOs too (`--key-file <(command)`); otherwise regular files only.
  bool acceptPipes = false;
  // Larger content is refused instead of read on.
  size_t maxBytes = std::numeric_limits<size_t>::max();
};

// The whole content of `path`, or false with `error` a sentence naming the
// path and the cause. Folders and devices are always refused.
bool ReadInputFile(const std::string& path, const InputFileRules& rules, std::string* content,
                   std::string* error);

// A key or password file: a regular file or a pipe of at most 64 KiB, used as
// its bytes without trailing white space (spaces, tabs, CR, LF); false when it
// cannot be read or nothing is left. The error never quotes the content.
bool ReadKeyText(const std::string& path, std::string* key, std::string* error);

// Standard input to its end, for a `-` argument: a regular file, a pipe, a socket or a
// terminal; a folder or another device (`< /dev/zero`) is refused.
bool ReadStandardInput(std::string* content, std::string* error);

}  // namespace orvan::internal
