// An RSA key pair made once per test process, for encrypted log files.
#pragma once

#include <string>

namespace orvan::test {

struct TestKeyPair {
  std::string publicPem;   // SubjectPublicKeyInfo
  std::string privatePem;  // PKCS#8
};

// 2048-bit RSA, generated on first use.
const TestKeyPair& TestKeys();

}  // namespace orvan::test
