// What the router keeps of each resource (publisher, player, session) and
// of the libwebrtc stacks the resources are placed on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "audio_relay.h"
#include "coalescing_thread.h"
#include "media_router.h"
#include "peer_steps.h"
#include "rtc/rtc_stack.h"
#include "stream_relay.h"

namespace orvan::media {

// One libwebrtc stack of the server's few: its signaling thread applies the
// offers of the resources placed on it, one after another, while the other
// stacks' threads apply theirs. A publisher's relay feeds viewers' slots on
// any stack (the slot sources are free-threaded).
struct MediaStack {
  internal::RtcStack rtc;
  CoalescingThread* worker = nullptr;  // rtc's worker thread
  std::atomic<size_t> resources{0};    // placed here and not yet destroyed
};

struct SlotBinding {
  std::string stream;
  bool lowStream = false;
  bool paused = false;
  bool audioOff = false;
};

struct SlotMedia {
  // The codec the slot's m-line was answered in: it carries streams of it.
  std::string codec;
  rtc::scoped_refptr<SlotVideoSource> source;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
  std::shared_ptr<VideoRelay> feeding;
};

struct AudioSlot {
  rtc::scoped_refptr<SlotAudioSource> source;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> track;
  std::shared_ptr<AudioRelay> feeding;
};

// Threads: `busy` is held by whatever negotiates for, controls or ends the
// resource, one at a time. The fields others read (bindings, slots,
// audioSlots, layers, videoCodec) change only under the router's state
// lock; the rest belong to the holder of `busy`, or to the request that
// makes the resource before it is registered.
struct Resource {
  ~Resource() {
    if (pc) pc->Close();
    if (stack != nullptr) --stack->resources;
  }
  enum class Kind { kPublisher, kPlayer, kSession };
  std::mutex busy;
  Kind kind = Kind::kPlayer;
  // The stack whose threads run the peer connection: every step of it, and
  // every track or source given to it, is made there.
  MediaStack* stack = nullptr;
  std::string id;
  std::string stream;  // publisher and player: the stream's name
  MediaClient client;  // who asked for it
  std::string videoCodec;  // publisher: the codec its video was answered in
  std::unique_ptr<PeerObserver> observer;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::string remoteUfrag;
  // The last offer's candidates were all TCP (offer_candidates.h).
  bool remoteTcpOnly = false;
  int answers = 0;  // for the ETag
  bool bitrateSet = false;  // the viewers' start rate was given (tuneSenders)
  // Publisher: its video tracks in offer order (0 main, 1 low).
  std::vector<std::shared_ptr<VideoRelay>> layers;
  std::vector<std::shared_ptr<AudioRelay>> audioLayers;
  // Player and session: what each slot should carry, and the slots negotiated.
  std::vector<SlotBinding> bindings;
  // The codec of each video m-section of the last offer (setRemote).
  std::vector<std::string> plannedCodecs;
  std::vector<SlotMedia> slots;
  std::vector<AudioSlot> audioSlots;
};

}  // namespace orvan::media
