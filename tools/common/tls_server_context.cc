#include "tls_server_context.h"

namespace orvan::internal {

std::shared_ptr<asio::ssl::context> MakeTlsServerContext(const std::string& certFile, const std::string& keyFile,
                                                         std::string* error) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  std::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                       ec);
  if (!ec) context->use_certificate_chain_file(certFile, ec);
  if (ec) {
    *error = "cannot use TLS certificate " + certFile + ": " + ec.message();
    return nullptr;
  }
  context->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    *error = "cannot use TLS key " + keyFile + ": " + ec.message();
    return nullptr;
  }
  return context;
}

}  // namespace orvan::internal
