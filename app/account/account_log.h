// The account client's log lines ("[账号] ..."): one line to standard error,
// which the application's log files take up. Never pass a token or password:
// log their presence or length. Free-threaded.
#pragma once

#include <string_view>

namespace kestov {

void AccountLog(std::string_view line);
void AccountLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kestov
