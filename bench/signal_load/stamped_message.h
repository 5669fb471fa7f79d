// The MESSAGE envelopes of the load run: the text is encoded once per
// (sender, target) by the wire library and only the send-time stamp and the
// sequence number change per message, so the generator spends its time on
// sockets, not on JSON. The stamp travels as the payload's "message" text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::bench {

class StampedMessage {
 public:
  // `to` empty: a MESSAGE to every other member of the room.
  StampedMessage(const std::string& vhost, const std::string& from, const std::string& to, int callType);

  // The envelope text for this stamp (nanoseconds on the steady clock) and seq.
  std::string text(int64_t stampNs, int64_t seq) const;

  // The stamp of a relayed MESSAGE envelope's text; nothing for any other text.
  static std::optional<int64_t> StampOf(std::string_view text);
  // The envelope's `type` member, read without parsing the whole text (the
  // server writes keys in byte order, so `type` is the one but last).
  static std::string_view TypeOf(std::string_view text);

 private:
  // text = beforeStamp_ + stamp + beforeSeq_ + seq + rest_ (the payload sorts before seq).
  std::string beforeStamp_;
  std::string beforeSeq_;
  std::string rest_;
};

}  // namespace orvan::bench
