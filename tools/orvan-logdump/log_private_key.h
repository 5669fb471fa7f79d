// The RSA private key that opens encrypted log files, parsed once and used
// for every file of a run.
#pragma once

#include <memory>
#include <string>

struct evp_pkey_st;

namespace orvan::tools {

class LogPrivateKey {
 public:
  // Nothing when `pem` holds no private key (PKCS#8 or traditional RSA).
  static std::unique_ptr<LogPrivateKey> Parse(const std::string& pem);
  ~LogPrivateKey();
  LogPrivateKey(const LogPrivateKey&) = delete;
  LogPrivateKey& operator=(const LogPrivateKey&) = delete;

  evp_pkey_st* get() const { return key_; }

 private:
  explicit LogPrivateKey(evp_pkey_st* key) : key_(key) {}

  evp_pkey_st* key_;
};

}  // namespace orvan::tools
