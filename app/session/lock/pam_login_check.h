// Whether a password is this user's login password, asked of PAM (the
// system's password check on Linux) under the service "kestovvexi": a system
// without /etc/pam.d/kestovvexi uses its "other" service (on Debian the
// common auth and account stacks, pam_unix). Only the process's own user can
// be checked without privileges, which is all this is for.
// Threads: any (blocks: PAM may wait on a helper and add a fail delay).
#pragma once

#include <string>

namespace kestov {

inline constexpr const char* kLoginPamService = "kestovvexi";

// The user name of the process's real uid; empty when unknown.
std::string CurrentUserName();

// True when PAM authenticates `user` with `password` and its account is
// usable. An empty password or user is false without asking. The copy of the
// password handed to PAM is wiped after.
bool VerifyLoginPassword(const std::string& user, const std::string& password,
                         const std::string& service = kLoginPamService);

}  // namespace kestov
