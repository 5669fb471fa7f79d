// The QoE ingest service's replies as the uploader reads them: any body,
// and well-formed bodies built around the input, whose values must be read
// exactly (escaped or raw, after decoys that name a key as a value).
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "qoe/qoe_batch_json.h"

ORVAN_FUZZ_TARGET(qoe_json) {
  using orvan::qoe::QoeJsonResponseParser;
  const std::string body(orvan::fuzz::AsText(data, size));
  const QoeJsonResponseParser parser;
  parser.parse(body);
  // The writer's strings are JSON strings whatever bytes they are given.
  FUZZ_CHECK(nlohmann::json::accept(orvan::qoe::qoeJsonString(body)));

  if (size < 5) return 0;
  const bool escaped = data[0] & 1;
  const int32_t code = static_cast<int32_t>(data[1] | (data[2] << 8) | (data[3] << 16) | (uint32_t{data[4]} << 24));
  const std::string message =
      nlohmann::json::parse(nlohmann::json(body.substr(5)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
          .get<std::string>();
  nlohmann::json reply = {{"aaa", "message"}, {"accepted", 3}, {"abc", "code"}, {"code", code}, {"message", message}};
  const std::string text = reply.dump(-1, ' ', escaped);
  const auto read = parser.parse(text);
  FUZZ_CHECK(read.code && *read.code == code);
  FUZZ_CHECK(read.accepted && *read.accepted == 3);
  FUZZ_CHECK(read.message && *read.message == message);
  return 0;
}
