#include "update_download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "format_text.h"
#include "update_files.h"

namespace kestov {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one wait for socket activity, so the watchdog keeps its beat.
constexpr std::chrono::milliseconds kLongestPoll{100};
constexpr int kMaxRedirects = 5;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one running transfer, shared with libcurl's callbacks.
class Transfer {
 public:
  Transfer(CURL* easy, std::string partPath, int64_t offset, int64_t expectedSize, const DownloadTuning& tuning)
      : easy_(easy), partPath_(std::move(partPath)), offset_(offset), expectedSize_(expectedSize), tuning_(tuning) {}
  ~Transfer() {
    if (file_ != nullptr) std::fclose(file_);
  }

  int finishCode() const { return finishCode_; }
  const std::string& reason() const { return reason_; }

  // Only the first call counts.
  void finish(int code, std::string reason) {
    if (finishCode_ != 0) return;
    finishCode_ = code;
    reason_ = std::move(reason);
  }

  // Any byte of an answer, head or body.
  void onActivity() { lastActivity_ = Clock::now(); }
  Clock::duration silentFor(Clock::time_point now) const { return now - lastActivity_; }

  // The end of one response's header block; false cancels the transfer.
  bool onHeadersEnd() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || IsRedirect(status)) return true;  // an interim answer or a redirect being followed
    responded_ = true;
    if (status == 200) {
      offset_ = 0;
      file_ = std::fopen(partPath_.c_str(), "wbe");
    } else if (status == 206 && offset_ > 0) {
      file_ = std::fopen(partPath_.c_str(), "abe");
    } else if (status == 416) {
      ::unlink(partPath_.c_str());
      finish(2, FormatText("HTTP 416(续传位置 %lld 无效,已清掉从头下)", static_cast<long long>(offset_)));
      return false;
    } else {
      finish(status == 403 || status == 404 || status == 410 ? 3 : 2, FormatText("HTTP %ld", status));
      return false;
    }
    if (file_ == nullptr) {
      finish(3, FormatText("写不了临时文件 errno=%d", errno));
      return false;
    }
    return true;
  }

  // Bytes of the body; false cancels the transfer.
  bool onData(const char* data, size_t size) {
    onActivity();
    if (file_ == nullptr) {
      finish(2, "HTTP 0");
      return false;
    }
    // One byte beyond the announced size is enough for the size check to fail.
    const int64_t room = expectedSize_ + 1 - offset_ - received_;
    const size_t take = static_cast<size_t>(std::clamp<int64_t>(room, 0, static_cast<int64_t>(size)));
    // Flushed per chunk, so that the partial file shows the progress to other processes.
    if (take > 0 && (std::fwrite(data, 1, take, file_) != take || std::fflush(file_) != 0)) {
      finish(3, FormatText("写临时文件失败 errno=%d(磁盘满?)", errno));
      return false;
    }
    received_ += static_cast<int64_t>(take);
    if (take < size) {
      finish(1, "");
      return false;
    }
    return true;
  }

  void onDone(CURLcode result, const char* errorText) {
    if (file_ != nullptr) std::fflush(file_);
    if (result == CURLE_OK && !responded_) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      finish(status == 403 || status == 404 || status == 410 ? 3 : 2, FormatText("HTTP %ld", status));
    }
    if (result == CURLE_OK) return finish(1, "");
    const std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) return finish(received_ == 0 ? 3 : 2, text);
    finish(2, text);
  }

  // Once per sampling period while the transfer runs.
  void sampleSpeed(Clock::time_point now) {
    if (finishCode_ != 0) return;
    samples_.push_back({now, received_});
    if (now - start_ < tuning_.speedWindow) return;
    while (samples_.size() >= 2 && now - samples_[1].at >= tuning_.speedWindow) samples_.pop_front();
    const double span = std::chrono::duration<double>(now - samples_.front().at).count();
    const double needed = std::chrono::duration<double>(tuning_.speedWindow - tuning_.sampleEvery).count();
    if (span < needed || span <= 0) return;
    const double rate = static_cast<double>(received_ - samples_.front().bytes) / span;
    if (rate >= tuning_.minBytesPerSecond) return;
    finish(3, FormatText("连续 %.0f 秒平均 %.1f KB/s,低于 %.0fKB/s", span, rate / 1024,
                     tuning_.minBytesPerSecond / 1024));
  }

 private:
  struct Sample {
    Clock::time_point at;
    int64_t bytes;
  };

  CURL* easy_;
  const std::string partPath_;
  int64_t offset_;
  const int64_t expectedSize_;
  const DownloadTuning tuning_;
  const Clock::time_point start_ = Clock::now();
  Clock::time_point lastActivity_ = start_;
  std::FILE* file_ = nullptr;
  int64_t received_ = 0;
  bool responded_ = false;
  int finishCode_ = 0;
  std::string reason_;
  std::deque<Sample> samples_;
};

size_t OnHeader(char* data, size_t size, size_t count, void* self) {
  const size_t bytes = size * count;
  static_cast<Transfer*>(self)->onActivity();
  const bool blankLine = (bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n');
  if (!blankLine) return bytes;
  return static_cast<Transfer*>(self)->onHeadersEnd() ? bytes : 0;
}

size_t OnBody(char* data, size_t size, size_t count, void* self) {
  const size_t bytes = size * count;
  return static_cast<Transfer*>(self)->onData(data, bytes) ? bytes : 0;
}

void EnsureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

VexiUpdateDownload::VexiUpdateDownload(DownloadTuning tuning, std::string caFile)
    : tuning_(tuning), caFile_(std::move(caFile)) {}

DownloadOutcome VexiUpdateDownload::fetch(const std::string& url, const std::string& partPath, int64_t expectedSize,
                                          const std::string& userAgent) {
  EnsureCurl();
  int64_t offset = std::max<int64_t>(FileSize(partPath), 0);
  if (offset >= expectedSize) {
    ::unlink(partPath.c_str());
    offset = 0;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!easy || !multi) {
    reason_ = "cannot create an HTTP handle";
    return DownloadOutcome::kRetry;
  }
  Transfer transfer(easy.get(), partPath, offset, expectedSize, tuning_);
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile_.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile_.c_str());
  const std::string range = offset > 0 ? FormatText("%lld-", static_cast<long long>(offset)) : std::string();
  if (offset > 0) curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  // The request timeout (no byte for that long) is watched by the loop below.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tuning_.requestTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(tuning_.resourceTimeout.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  curl_multi_add_handle(multi.get(), e);

  Clock::time_point nextSample = Clock::now() + tuning_.sampleEvery;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) transfer.onDone(message->data.result, errorText);
    }
    if (transfer.finishCode() != 0) break;
    if (tuning_.cancel && tuning_.cancel->load()) {
      transfer.finish(2, "cancelled");
      break;
    }
    const Clock::time_point now = Clock::now();
    if (transfer.silentFor(now) > tuning_.requestTimeout) {
      transfer.onDone(CURLE_OPERATION_TIMEDOUT, "Request timed out");
      break;
    }
    if (now >= nextSample) {
      transfer.sampleSpeed(now);
      nextSample += tuning_.sampleEvery;
      if (transfer.finishCode() != 0) break;
    }
    const auto wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(nextSample - Clock::now()),
                                 std::chrono::milliseconds(1), kLongestPoll);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), e);
  reason_ = transfer.reason();
  switch (transfer.finishCode()) {
    case 1:
      return DownloadOutcome::kComplete;
    case 3:
      return DownloadOutcome::kGiveUpOnUrl;
    default:
      return DownloadOutcome::kRetry;
  }
}

}  // namespace kestov
