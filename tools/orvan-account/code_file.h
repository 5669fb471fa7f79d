// The development stand-in for mail: lines appended to a file only this
// user may read. It holds live verification codes, so a file someone else
// planted (another owner, readable or writable by others, a link) is refused
// rather than written.
#pragma once

#include <string>

namespace orvan::internal {

// Appends `line` and a newline to `path`, creating it 0600. False with
// `error` set when the file is not a private regular file of this user.
bool AppendToPrivateFile(const std::string& path, const std::string& line, std::string* error);
// The same checks without writing (creating the file when absent).
bool CheckPrivateFile(const std::string& path, std::string* error);

}  // namespace orvan::internal
