// orvan-peerserver's https: --tls-cert and --tls-key go together, and with
// them the server speaks TLS only.
#include <gtest/gtest.h>

#include <string>

#include "support/peer_server_process.h"
#include "support/run_command.h"
#include "support/test_ca.h"

namespace orvan::test {
namespace {

TEST(PeerServerTls, CertificateAndKeyGoTogether) {
  for (const char* flag : {"--tls-cert", "--tls-key"}) {
    std::string out;
    const int code = RunCommand(ShellQuote(ORVAN_PEER_SERVER) + " --listen 127.0.0.1:0 " + flag +
                                    " /nonexistent.pem 2>&1",
                                out);
    EXPECT_EQ(code, 2) << flag << ": " << out;
    EXPECT_NE(out.find("--tls-cert and --tls-key go together"), std::string::npos) << out;
  }
}

TEST(PeerServerTls, ServesHttpsOnlyWithACertificate) {
  TestCa ca;
  const IssuedCertificate certificate = ca.issue("server", "IP:127.0.0.1");
  ASSERT_TRUE(ca.ok()) << ca.error();
  PeerServerProcessOptions options;
  options.tlsCertFile = certificate.certFile;
  options.tlsKeyFile = certificate.keyFile;
  PeerServerProcess server(ORVAN_PEER_SERVER, options);
  ASSERT_TRUE(server.started()) << server.startError();
  EXPECT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);
  // A plain request is not answered as HTTP: the API key would travel in the clear.
  const std::string answer = server.rawExchange("GET /healthz HTTP/1.0\r\n\r\n", 3000);
  EXPECT_EQ(answer.find("HTTP/1."), std::string::npos) << answer;
}

}  // namespace
}  // namespace orvan::test
