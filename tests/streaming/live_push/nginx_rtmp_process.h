// nginx with the RTMP module, started for a test from the tree's
// configuration (tools/rtmp-server/nginx-rtmp.conf.in) on a free port of
// 127.0.0.1, recording into its own temp dir; stopped by the destructor.
#pragma once

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class NginxRtmpProcess {
 public:
  // `publishHook`: the on_publish URL.
  explicit NginxRtmpProcess(const std::string& publishHook);
  ~NginxRtmpProcess();

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int httpPort() const { return httpPort_; }
  // rtmp://.../hls/NAME: the open application whose streams are also served as HLS.
  std::string hlsRtmpUrl(const std::string& stream) const;
  // http://.../hls/NAME.m3u8
  std::string hlsUrl(const std::string& stream) const;
  std::string url(const std::string& stream) const;
  // The recording of `stream` (written as it arrives, closed at unpublish).
  std::string recordingPath(const std::string& stream) const;
  // The folder served as http://.../hls/ (nginx writes its live HLS there).
  std::string hlsDir() const;
  std::string errorLog() const;

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  int httpPort_ = 0;
  bool started_ = false;
  std::string error_;
};

// Whether nginx and its RTMP module are installed.
bool NginxRtmpAvailable();

}  // namespace orvan::test
