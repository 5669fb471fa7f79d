#include "session/lock/pam_login_check.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

namespace kestov {
namespace {

struct Conversation {
  const std::string* password = nullptr;
};

// Answers PAM's hidden prompt with the password and nothing else; texts and
// echoed prompts get empty answers (no one reads them here).
int Converse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG || !responses) return PAM_CONV_ERR;
  auto* conversation = static_cast<Conversation*>(data);
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      // PAM frees the answer itself (and may keep it meanwhile).
      replies[i].resp = strdup(conversation->password->c_str());
      if (!replies[i].resp) {
        for (int k = 0; k < i; ++k) {
          if (replies[k].resp) {
            OPENSSL_cleanse(replies[k].resp, std::strlen(replies[k].resp));
            std::free(replies[k].resp);
          }
        }
        std::free(replies);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

std::string CurrentUserName() {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_name) return {};
  return found->pw_name;
}

bool VerifyLoginPassword(const std::string& user, const std::string& password, const std::string& service) {
  if (user.empty() || password.empty() || service.empty()) return false;
  Conversation conversation{&password};
  const struct pam_conv conv = {&Converse, &conversation};
  pam_handle_t* handle = nullptr;
  if (pam_start(service.c_str(), user.c_str(), &conv, &handle) != PAM_SUCCESS) return false;
  int result = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  pam_end(handle, result);
  return result == PAM_SUCCESS;
}

}  // namespace kestov
