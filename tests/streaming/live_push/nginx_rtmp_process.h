// nginx with the RTMP module, started for a test from the tree's
// configuration (tools/rtmp-server/nginx-rtmp.conf.in) on a free port of
// 127.0.0.1, recording into its own temp dir; stopped by the destructor.
// Every application checks its publishers' t and token through the publish
// hook; players are checked too when a play hook is given.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace orvan::test {

class NginxRtmpProcess {
 public:
  // `publishHook`: the on_publish URL of every application (orvan-devserver's
  // check); `playHook`, when given, the on_play one. Without a publish hook
  // the process answers the hook itself, with orvan-devserver's rule (t and
  // token = md5(name + t + key)) under a key of its own: publishUrl() and
  // publishAuth() sign with it.
  explicit NginxRtmpProcess(const std::string& publishHook = "", const std::string& playHook = "");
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
  // rtmp://.../APP/NAME?t=...&token=...: a publish URL signed with this
  // process's own key (no publish hook given).
  std::string publishUrl(const std::string& app, const std::string& stream) const;
  // The t and token of such a URL, for clients that build it themselves.
  std::pair<std::string, std::string> publishAuth(const std::string& stream) const;
  // The recording of `stream` (written as it arrives, closed at unpublish).
  std::string recordingPath(const std::string& stream) const;
  // The folder served as http://.../hls/ (nginx writes its live HLS there).
  std::string hlsDir() const;
  std::string errorLog() const;

 private:
  class HookServer;

  TempDir dir_;
  std::string signingKey_;
  std::unique_ptr<HookServer> hook_;
  ChildProcess process_;
  int port_ = 0;
  int httpPort_ = 0;
  bool started_ = false;
  std::string error_;
};

// Whether nginx and its RTMP module are installed.
bool NginxRtmpAvailable();

}  // namespace orvan::test
