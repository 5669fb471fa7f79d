// One HTTP transfer of an update package into its partial file: resumes with
// "Range" from the partial file's size, and gives up on a URL that stays too
// slow (the speed watchdog of DownloadTuning).
#pragma once

#include <cstdint>
#include <string>

#include "update_config.h"

namespace kestov {

// What fetch() answers.
enum class DownloadOutcome {
  kComplete = 0,
  // Failed; another attempt on the same URL may help.
  kRetry = 1,
  // Failed; this URL should not be tried again in this check.
  kGiveUpOnUrl = 2,
};

// One per attempt. Thread contract: fetch() blocks its caller's thread.
class VexiUpdateDownload {
 public:
  // `caFile`: PEM file of extra authorities for https; the system's store when empty.
  explicit VexiUpdateDownload(DownloadTuning tuning = {}, std::string caFile = "");

  // GETs `url` into `partPath`, appending when the server resumes (206) and
  // overwriting when it sends the whole package (200). Never writes more than
  // one byte beyond `expectedSize`, so an over-long answer fails the size check.
  DownloadOutcome fetch(const std::string& url, const std::string& partPath, int64_t expectedSize,
                        const std::string& userAgent);

  // Why the attempt failed; empty after a complete one.
  const std::string& reason() const { return reason_; }

 private:
  DownloadTuning tuning_;
  std::string caFile_;
  std::string reason_;
};

}  // namespace kestov
