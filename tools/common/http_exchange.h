// One request whose answer may come later: the long-polling side of the
// tools' HTTP server.
#pragma once

#include <functional>
#include <memory>

#include "http_message.h"

namespace orvan::internal {

// Thread contract: every method on the thread that runs the server's io_context.
class IHttpExchange {
 public:
  virtual ~IHttpExchange() = default;

  // The request, body included.
  virtual const HttpRequest& request() const = 0;
  // Sends the answer (after its `delay`) and closes the connection; later calls do nothing.
  virtual void respond(HttpResponse response) = 0;
  virtual bool answered() const = 0;
  // Closes the connection without an answer.
  virtual void close() = 0;
  // Called once if the client closes its connection before the answer is sent.
  // Hold no owning pointer to this exchange in `callback`.
  virtual void onClientGone(std::function<void()> callback) = 0;
};

// Handed each request once it is read; answers now or keeps the exchange to answer later.
using HttpAsyncHandler = std::function<void(const std::shared_ptr<IHttpExchange>&)>;

}  // namespace orvan::internal
