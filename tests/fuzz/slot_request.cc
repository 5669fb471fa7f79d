// A WHEP resource's slot requests as the media server reads them: the
// query of the request, then the slot rules.
#include "fuzz_target.h"
#include "http_message.h"
#include "slot_request.h"

ORVAN_FUZZ_TARGET(slot_request) {
  using namespace orvan;
  const std::string_view text = fuzz::AsText(data, size);
  const internal::HttpFields fields = internal::ParseQuery(text);
  const int limit = size ? data[0] % (media::kMaxSlots + 1) : media::kMaxSlots;
  std::string problem;
  if (auto request = media::ParseSlotRequest(fields, limit, &problem)) {
    FUZZ_CHECK(request->slot >= 0 && request->slot < limit);
    FUZZ_CHECK(request->partner >= -1 && request->partner < limit);
    if (request->kind == media::SlotRequest::Kind::kBind && !request->stream.empty()) {
      FUZZ_CHECK(media::IsValidName(request->stream));
    }
  } else {
    FUZZ_CHECK(!problem.empty());
  }
  return 0;
}
