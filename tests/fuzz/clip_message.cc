// "clip:" messages from a peer, and the files offer this side writes for
// file names of any bytes.
#include <nlohmann/json.hpp>

#include "fuzz_target.h"
#include "session/clipboard/clip_message.h"

namespace {

using namespace kestov;

void CheckParsed(const ClipMessage& message) {
  switch (message.kind) {
    case ClipMessageKind::kText:
      FUZZ_CHECK(!message.text.empty() && message.text.size() <= kMaxClipTextBytes && IsValidUtf8(message.text));
      break;
    case ClipMessageKind::kFilesOffer:
      FUZZ_CHECK(!message.files.empty() && message.files.size() <= kMaxClipOfferFiles);
      for (const ClipFileEntry& file : message.files) {
        FUZZ_CHECK(!file.name.empty() && file.name.size() <= kMaxClipFileNameBytes);
        FUZZ_CHECK(file.name.find('/') == std::string::npos && file.name != "." && file.name != "..");
        for (unsigned char c : file.name) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
      }
      break;
    case ClipMessageKind::kData:
      FUZZ_CHECK(message.total <= kMaxClipItemBytes && message.bytes.size() <= kClipDataPieceBytes);
      FUZZ_CHECK(message.offset <= message.total && message.bytes.size() <= message.total - message.offset);
      break;
    default:
      break;
  }
}

}  // namespace

ORVAN_FUZZ_TARGET(clip_message) {
  const std::string_view text = orvan::fuzz::AsText(data, size);
  std::string error;
  if (auto parsed = ParseClipMessage(text, &error)) {
    CheckParsed(*parsed);
    // What was read is written back the same way.
    if (parsed->kind == ClipMessageKind::kFilesOffer) {
      auto again = ParseClipMessage(EncodeClipFilesOffer(parsed->seq, parsed->files));
      FUZZ_CHECK(again && again->files == parsed->files);
    }
  } else {
    FUZZ_CHECK(!error.empty());
  }

  // The input as a copied file's name: any bytes a file system gives.
  const std::string name(text.substr(0, kMaxClipFileNameBytes));
  if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    bool plain = true;
    for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
    const std::string offer = EncodeClipFilesOffer(1, {{name, size}});
    auto parsed = ParseClipMessage(offer);
    FUZZ_CHECK(parsed && parsed->files.size() == 1);
    if (plain) FUZZ_CHECK(parsed->files[0].name == name);
  }
  return 0;
}
