// The TLS context of the tools' WebSocket servers: TLS 1.2 or newer, a PEM
// certificate chain and its private key.
#pragma once

#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

namespace orvan::internal {

// Null with `error` set (naming the file) when either file cannot be used.
std::shared_ptr<asio::ssl::context> MakeTlsServerContext(const std::string& certFile, const std::string& keyFile,
                                                         std::string* error);

}  // namespace orvan::internal
