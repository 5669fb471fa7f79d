// The request head every server of ours reads first from a connection.
#include "fuzz_target.h"
#include "http_message.h"

ORVAN_FUZZ_TARGET(http_head) {
  using namespace orvan::internal;
  constexpr size_t kMaxBody = 1 << 20;
  int status = 0;
  std::string problem;
  if (auto head = ParseRequestHead(orvan::fuzz::AsText(data, size), kMaxBody, &status, &problem)) {
    FUZZ_CHECK(head->contentLength <= kMaxBody);
    FUZZ_CHECK(head->request.target.rfind(head->request.path, 0) == 0);
    ParseQuery(head->request.query);
  } else {
    FUZZ_CHECK(status == 400 || status == 413 || status == 501 || status == 431 || status == 505);
    FUZZ_CHECK(!problem.empty());
  }
  return 0;
}
