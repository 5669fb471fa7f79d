// The libwebrtc side of the media server: one peer connection per resource
// (publisher, player, session), publishers' video taken as encoded frames and
// handed to the viewers' slot sources (stream_relay.h), sent on by the
// pass-through encoder (forwarding_codecs.h).
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/peer_connection_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "audio_relay.h"
#include "client_source.h"
#include "coalescing_thread.h"
#include "encoder_lanes.h"
#include "forwarding_codecs.h"
#include "internal/webrtc_compat.h"
#include "media/base/media_constants.h"
#include "pc/session_description.h"
#include "media_router.h"
#include "offer_candidates.h"
#include "offer_inspection.h"
#include "peer_steps.h"
#include "placeholder_audio_encoder.h"
#include "prompt_port_allocator.h"
#include "rtc/audio_devices.h"
#include "rtc/call_codecs.h"
#include "rtc/rtc_stack.h"
#include "router_resource.h"
#include "server_certificate.h"
#include "stream_relay.h"
#include "tool_log.h"

namespace orvan::media {
namespace {

using orvan::internal::ClientSource;
using orvan::internal::WriteLogLine;
using webrtc::PeerConnectionInterface;

// libwebrtc's own steps take milliseconds; these only bound a stuck one.
constexpr auto kStepTimeout = std::chrono::seconds(10);
// Answers carry every candidate (no trickling needed); gathering on a
// machine's interfaces without STUN ends well within this.
constexpr auto kGatheringTimeout = std::chrono::seconds(3);
// UDP candidates of all interfaces come within a millisecond or two of each
// other; this waits for stragglers of a loaded machine.
constexpr auto kUdpCandidatesSettle = std::chrono::milliseconds(15);
// Viewers' senders start here rather than at libwebrtc's 300 kbit/s, as they
// forward what publishers send at whatever rate they chose.
constexpr int kViewerStartBitrateBps = 2'000'000;
// Every packet a viewer's pacer sends is a network task of its own: the
// datagrams of up to eight consecutive ones leave together, a burst to one
// viewer in one system call.
constexpr int kNetworkSendSpan = 8;
// One pooled allocator session per peer connection: a bundled answer uses
// one transport.
constexpr int kPooledCandidateSessions = 1;

std::string NewResourceId() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// Resource IDs are what lets a client control or end a resource: logs show
// enough of one to follow it, not enough to use it.
std::string ShortId(const std::string& id) { return id.substr(0, 6) + "..."; }

MediaAnswer Refuse(int status, std::string error) {
  MediaAnswer answer;
  answer.status = status;
  answer.error = std::move(error);
  return answer;
}

class RtcMediaRouter : public IMediaRouter {
 public:
  explicit RtcMediaRouter(MediaRouterSettings settings) : settings_(std::move(settings)) {
    codecOrder_.push_back(settings_.videoCodec);
    for (const auto& codec : ForwardedCodecNames()) {
      if (codec != settings_.videoCodec) codecOrder_.push_back(codec);
    }
  }
  ~RtcMediaRouter() override {
    std::vector<std::string> ids;
    {
      std::lock_guard<std::mutex> lock(state_);
      for (const auto& [id, resource] : resources_) ids.push_back(id);
    }
    for (const auto& id : ids) remove(id);
    for (auto& stack : stacks_) stack->rtc.releaseFactory();
  }

  bool start() {
    const size_t count = std::clamp<size_t>(settings_.stacks, 1, kMaxStacks);
    for (size_t i = 0; i < count; ++i) {
      stacks_.push_back(std::make_unique<MediaStack>());
      if (!buildStack(*stacks_.back(), i)) return false;
    }
    // Made now, not by the first publisher's request.
    if (!certificate_.current()) log("no DTLS certificate made: each peer connection makes its own");
    return true;
  }

  bool buildStack(MediaStack& stack, size_t index) {
    // Thread names stay within the 15 bytes Linux keeps: media_sig, media_sig1, ...
    const std::string suffix = index == 0 ? std::string() : std::to_string(index);
    internal::RtcStackOptions options;
    options.networkThreadName = "media_net" + suffix;
    options.workerThreadName = "media_work" + suffix;
    options.taskQueues = CreateEncoderLaneFactory(webrtc::CreateDefaultTaskQueueFactory());
    options.signalingThreadName = "media_sig" + suffix;
    options.workerThread = [&stack] {
      auto worker = std::make_unique<CoalescingThread>(kLowPrecisionTaskGrid);
      stack.worker = worker.get();
      return worker;
    };
    options.networkSendSpan = kNetworkSendSpan;
    // Negotiations and closes wait on each of their steps' calls to the
    // network and worker threads: those go ahead of the media queued there.
    options.signalingAheadOnNetwork = true;
    options.logPrefix = "MediaServer: ";
    options.audioProcessing = internal::RtcStackOptions::AudioProcessing::kStreaming;
    options.videoEncoders = CreatePassThroughEncoderFactory(settings_.videoCodec);
    options.videoDecoders = CreateDiscardingDecoderFactory(settings_.videoCodec);
    options.audioEncoders = CreatePlaceholderAudioEncoderFactory(internal::CreateCallAudioEncoderFactory());
    options.loopbackNetworkOnly = settings_.loopbackOnly;
    // libwebrtc's dummy module: it never records, so the slots' senders encode
    // only what the forwarded audio feeds them.
    options.sdkAudioDevices = [](int32_t, AudioSourceType, const std::string&) {
      internal::SdkAudioDevice device;
      device.module = internal::CreatePlatformDefaultAudioDevice();
      return device;
    };
    if (!stack.rtc.build(std::move(options))) return false;
    if (stack.worker != nullptr) stack.worker->runAheadFrom(stack.rtc.signalingThread());
    return true;
  }

  MediaAnswer publish(const MediaClient& client, const std::string& stream, const std::string& offer) override {
    std::optional<Making> making;
    std::string stale;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (auto it = publisherOf_.find(stream); it != publisherOf_.end()) {
        // A publisher whose connection never came up is one whose client gave
        // up waiting for the answer: its next attempt takes the stream over.
        // Only the same authority's: anyone else would end a publish they
        // were not given, in the moment before its connection is up.
        const auto existing = resources_.find(it->second);
        if (existing == resources_.end() || existing->second->observer->connected() ||
            existing->second->client.subject != client.subject) {
          return Refuse(409, "stream " + stream + " is already published");
        }
        stale = it->second;
      }
      // The one replaced is not counted: it ends before this one is made.
      if (auto refusal = checkCapacity(client, stale)) return *refusal;
      if (stale.empty() && publisherOf_.size() >= settings_.limits.maxStreams) return Refuse(503, "too many streams");
      making.emplace(*this, client.address);
    }
    if (!stale.empty()) {
      log("publish " + stream + " replaces " + ShortId(stale) + ", whose connection never came up");
      remove(stale);
    }
    if (offer.find("m=video") != std::string::npos &&
        std::none_of(codecOrder_.begin(), codecOrder_.end(),
                     [&](const std::string& codec) { return OfferHasVideoCodec(offer, codec); })) {
      return Refuse(415, "the offer has no " + codecList() + " video");
    }
    std::shared_ptr<Resource> resource = newResource(Resource::Kind::kPublisher, stream);
    if (!resource) return Refuse(500, "cannot create a peer connection");
    resource->client = client;
    std::string error;
    if (!setRemote(*resource, offer, &error)) return Refuse(400, error);
    // One turn of the signaling thread: each of these calls made from here
    // would wait there behind other sessions' negotiation steps.
    MediaStack& stack = *resource->stack;
    stack.rtc.signalingThread()->BlockingCall([&] {
      for (const auto& transceiver : resource->pc->GetTransceivers()) {
        if (transceiver->media_type() == cricket::MEDIA_TYPE_AUDIO) {
          auto relay = std::make_shared<AudioRelay>();
          transceiver->receiver()->SetDepacketizerToDecoderFrameTransformer(relay->transformer());
          resource->audioLayers.push_back(relay);
          continue;
        }
        if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        auto receiver = transceiver->receiver();
        rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source;
        if (auto track = receiver->track(); track && track->kind() == webrtc::MediaStreamTrackInterface::kVideoKind) {
          source = rtc::scoped_refptr<webrtc::VideoTrackSourceInterface>(
              static_cast<webrtc::VideoTrackInterface*>(track.get())->GetSource());
        }
        webrtc::Thread* worker = stack.rtc.workerThread();
        webrtc::Thread* signaling = stack.rtc.signalingThread();
        auto relay = VideoRelay::Create([worker, signaling, source] {
          if (!source) return;
          worker->PostTask([signaling, source]() mutable {
            source->GenerateKeyFrame();
            // This may be the source proxy's last reference (its publisher
            // ended meanwhile): a proxy released here waits for the signaling
            // thread, which may be closing a peer connection that waits for
            // this thread. It is dropped on the signaling thread instead.
            signaling->PostTask([source = std::move(source)] {});
          });
        });
        receiver->SetDepacketizerToDecoderFrameTransformer(relay->transformer());
        // Answered in the server's order of the codecs the offer has.
        preferCodecs(stack, *transceiver, codecOrder_, /*sending=*/false);
        resource->layers.push_back(relay);
      }
    });
    MediaAnswer answer = answerAndSetLocal(*resource);
    if (answer.status != 201) return answer;
    const std::vector<std::string> codecs = answeredVideoCodecs(*resource);
    for (size_t layer = 0; layer < resource->layers.size() && layer < codecs.size(); ++layer) {
      resource->layers[layer]->setCodec(webrtc::PayloadStringToCodecType(codecs[layer]));
    }
    resource->videoCodec = codecs.empty() ? std::string() : codecs[0];
    {
      std::lock_guard<std::mutex> lock(state_);
      // Publishes of one stream come in turn, but the check above was made
      // before this one negotiated.
      if (publisherOf_.count(stream) > 0) return Refuse(409, "stream " + stream + " is already published");
      if (publisherOf_.size() >= settings_.limits.maxStreams) return Refuse(503, "too many streams");
      publisherOf_[stream] = resource->id;
      resources_[resource->id] = resource;
      making->registered();
      refeedStream(stream);
    }
    log("publish " + stream + " as " + ShortId(answer.resourceId) +
        (codecs.empty() ? std::string() : ", " + codecs[0]));
    return answer;
  }

  MediaAnswer play(const MediaClient& client, const std::string& stream, const std::string& offer) override {
    std::optional<Making> making;
    std::string codec;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (auto refusal = checkCapacity(client)) return *refusal;
      if (publisherOf_.count(stream) == 0) return Refuse(404, "stream " + stream + " is not published");
      if (viewersOf(stream) >= settings_.limits.maxViewersPerStream) return Refuse(503, "too many viewers of " + stream);
      codec = streamCodec(stream);
      making.emplace(*this, client.address);
    }
    if (!codec.empty() && !OfferHasVideoCodec(offer, codec)) {
      return Refuse(415, "stream " + stream + " is " + codec + " video, which the offer has not");
    }
    auto resource = newResource(Resource::Kind::kPlayer, stream);
    if (!resource) return Refuse(500, "cannot create a peer connection");
    resource->client = client;
    resource->bindings.resize(1);
    resource->bindings[0].stream = stream;
    return negotiateViewer(std::move(resource), offer, *making);
  }

  MediaAnswer openSession(const MediaClient& client, const std::string& offer) override {
    if (settings_.refuseSessions) return Refuse(404, "sessions are not offered here");
    std::optional<Making> making;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (auto refusal = checkCapacity(client)) return *refusal;
      making.emplace(*this, client.address);
    }
    auto resource = newResource(Resource::Kind::kSession, "");
    if (!resource) return Refuse(500, "cannot create a peer connection");
    resource->client = client;
    return negotiateViewer(std::move(resource), offer, *making);
  }

  SlotAnswer controlSlot(const std::string& id, const SlotRequest& request) override {
    SlotAnswer answer;
    answer.codecs = settings_.videoCodec;
    const auto held = find(id);
    if (!held) return slotRefusal(404, "no such resource");
    std::lock_guard<std::mutex> busy(held->busy);
    std::lock_guard<std::mutex> lock(state_);
    if (!registered(*held)) return slotRefusal(404, "no such resource");
    Resource* resource = held.get();
    if (resource->kind == Resource::Kind::kPublisher) return slotRefusal(405, "slots belong to WHEP sessions");
    if (settings_.noSlotApi) return slotRefusal(405, "slot requests are not offered here");
    if (request.slot >= settings_.limits.maxSlotsPerSession) return slotRefusal(400, "slot out of range");
    if (resource->bindings.size() <= static_cast<size_t>(request.slot)) resource->bindings.resize(request.slot + 1);
    SlotBinding& binding = resource->bindings[request.slot];
    switch (request.kind) {
      case SlotRequest::Kind::kAudio:
        binding.audioOff = !request.on;
        break;
      case SlotRequest::Kind::kVideo:
        binding.paused = !request.on;
        if (request.on && request.partner >= 0) {
          if (resource->bindings.size() <= static_cast<size_t>(request.partner)) {
            resource->bindings.resize(request.partner + 1);
          }
          resource->bindings[request.partner].paused = true;
          apply(*resource, request.partner);
        }
        break;
      case SlotRequest::Kind::kBind: {
        if (!request.stream.empty() && request.stream != binding.stream &&
            viewersOf(request.stream) >= settings_.limits.maxViewersPerStream) {
          return slotRefusal(503, "too many viewers of " + request.stream);
        }
        const std::string codec = streamCodec(request.stream);
        if (!codec.empty()) answer.codecs = codec;
        // A negotiated slot carries the codec it was answered in; a stream in
        // another one needs a slot of its own (one not negotiated yet takes
        // the codec of the stream bound to it when the renegotiation comes).
        if (!codec.empty() && static_cast<size_t>(request.slot) < resource->slots.size() &&
            !absl::EqualsIgnoreCase(resource->slots[request.slot].codec, codec)) {
          SlotAnswer refusal = slotRefusal(415, "stream " + request.stream + " is " + codec + ", slot " +
                                                    std::to_string(request.slot) + " carries " +
                                                    resource->slots[request.slot].codec);
          refusal.codecs = codec;
          return refusal;
        }
        binding.stream = request.stream;
        binding.lowStream = request.lowStream;
        binding.paused = request.paused;
        binding.audioOff = request.audioOff;
        if (static_cast<size_t>(request.slot) >= resource->slots.size()) {
          if (settings_.noRenegotiation) return slotRefusal(409, "slot " + std::to_string(request.slot) + " is not negotiated");
          answer.status = 202;
          answer.state = "pending-negotiation";
          answer.source = sourceState(binding);
          return answer;
        }
        break;
      }
    }
    apply(*resource, request.slot);
    answer.source = sourceState(binding);
    return answer;
  }

  MediaAnswer renegotiate(const std::string& id, const std::string& offer) override {
    const auto resource = find(id);
    if (!resource) return Refuse(404, "no such resource");
    std::lock_guard<std::mutex> busy(resource->busy);
    ViewerState before;
    {
      std::lock_guard<std::mutex> lock(state_);
      if (!registered(*resource)) return Refuse(404, "no such resource");
      if (resource->kind == Resource::Kind::kPublisher || settings_.noRenegotiation) {
        return Refuse(405, "renegotiation is not offered for this resource");
      }
      before = viewerState(*resource);
    }
    std::string error;
    // Where a renegotiation's time goes, step by step, for the log line.
    StepTimes times;
    const bool applied = setRemote(*resource, offer, &error);
    times.mark("offer");
    if (applied) attachSlots(*resource);
    times.mark("slots");
    MediaAnswer answer = applied ? answerAndSetLocal(*resource, &times) : Refuse(400, error);
    times.mark("gathered");
    if (answer.status != 201) {
      const std::string stuck = rollBack(*resource, before);
      log("renegotiation of " + ShortId(id) + " failed (" + std::to_string(answer.status) + " " + answer.error + ")" +
          (stuck.empty() ? std::string() : "; its peer connection cannot go back: " + stuck));
      return answer;
    }
    answer.status = 200;
    tuneSenders(*resource);
    times.mark("senders");
    size_t slots = 0;
    {
      std::lock_guard<std::mutex> lock(state_);
      applyAll(*resource);
      slots = resource->slots.size();
    }
    log("renegotiated " + ShortId(id) + ", slots " + std::to_string(slots) + " (ms: " + times.text() + ")");
    return answer;
  }

  int trickle(const std::string& id, const std::string& fragment, std::string* error) override {
    const auto resource = find(id);
    if (!resource) {
      *error = "no such resource";
      return 404;
    }
    std::lock_guard<std::mutex> busy(resource->busy);
    const std::string ufrag = IceUfrag(fragment);
    if (!ufrag.empty() && ufrag != resource->remoteUfrag) {
      // Trickling is taken, restarts are not: such a PATCH is unprocessable (RFC 9725).
      *error = "ICE restarts are not offered; start a new session";
      return 422;
    }
    std::string mid;
    int added = 0;
    size_t pos = 0;
    while (pos < fragment.size()) {
      size_t end = fragment.find('\n', pos);
      if (end == std::string::npos) end = fragment.size();
      std::string line = fragment.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = end + 1;
      if (line.rfind("a=mid:", 0) == 0) mid = line.substr(6);
      if (line.rfind("a=candidate:", 0) != 0) continue;
      webrtc::SdpParseError parseError;
      std::unique_ptr<webrtc::IceCandidateInterface> candidate(
          webrtc::CreateIceCandidate(mid, 0, line.substr(2), &parseError));
      if (!candidate) {
        *error = "bad candidate: " + parseError.description;
        return 400;
      }
      resource->pc->AddIceCandidate(std::move(candidate), [](webrtc::RTCError) {});
      ++added;
    }
    if (added == 0 && ufrag.empty()) {
      *error = "the fragment holds no candidate";
      return 400;
    }
    return 204;
  }

  bool remove(const std::string& id) override {
    const auto resource = find(id);
    if (!resource) return false;
    // After a request of it that runs (a renegotiation) has ended.
    std::lock_guard<std::mutex> busy(resource->busy);
    return end(*resource);
  }

  void reap() override {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<Resource>> ended;
    {
      std::lock_guard<std::mutex> lock(state_);
      for (const auto& [id, resource] : resources_) {
        const bool late = !resource->observer->connected() && now - resource->created > settings_.connectTimeout;
        if (late || resource->observer->failed()) ended.push_back(resource);
      }
    }
    for (const auto& resource : ended) {
      // One a request is negotiating for is left to the next round.
      std::unique_lock<std::mutex> busy(resource->busy, std::try_to_lock);
      if (!busy.owns_lock()) continue;
      log("connection of " + ShortId(resource->id) + " failed or never came up");
      end(*resource);
    }
  }

  nlohmann::json describe() override {
    std::lock_guard<std::mutex> lock(state_);
    nlohmann::json streams = nlohmann::json::array();
    for (const auto& [stream, id] : publisherOf_) {
      const Resource& publisher = *resources_.at(id);
      nlohmann::json layers = nlohmann::json::array();
      for (const auto& layer : publisher.layers) {
        layers.push_back({{"framesIn", layer->framesIn()}, {"live", layer->live()}, {"viewers", layer->subscribers()}});
      }
      const uint64_t audioIn = publisher.audioLayers.empty() ? 0 : publisher.audioLayers[0]->framesIn();
      streams.push_back({{"stream", stream},
                         {"codec", publisher.videoCodec},
                         {"video", layers},
                         {"audioFramesIn", audioIn},
                         {"viewers", viewersOf(stream)}});
    }
    size_t sessions = 0;
    for (const auto& [id, resource] : resources_) sessions += resource->kind == Resource::Kind::kSession ? 1 : 0;
    // Resources on each stack (those being made or ended too, until gone).
    nlohmann::json stacks = nlohmann::json::array();
    for (const auto& stack : stacks_) stacks.push_back(stack->resources.load());
    return {{"streams", streams}, {"resources", resources_.size()}, {"sessions", sessions},
            {"codec", settings_.videoCodec}, {"codecs", codecOrder_}, {"stacks", stacks}};
  }


 private:
  // A resource being made counts toward the limit on resources until it is
  // registered (registered(), under the state lock) or given up.
  class Making {
   public:
    // Under the state lock.
    Making(RtcMediaRouter& router, const std::string& address) : router_(router), source_(ClientSource(address)) {
      ++router_.making_;
      ++router_.makingFrom_[source_];
    }
    ~Making() {
      if (done_) return;
      std::lock_guard<std::mutex> lock(router_.state_);
      release();
    }
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;
    // Under the state lock.
    void registered() {
      release();
      done_ = true;
    }

   private:
    void release() {
      --router_.making_;
      if (auto it = router_.makingFrom_.find(source_); it != router_.makingFrom_.end() && --it->second == 0) {
        router_.makingFrom_.erase(it);
      }
    }

    RtcMediaRouter& router_;
    std::string source_;
    bool done_ = false;
  };

  void log(const std::string& text) const { WriteLogLine(settings_.logName, text); }

  // Ends a registered resource; its `busy` is held. False when it was ended before.
  bool end(Resource& resource) {
    {
      std::lock_guard<std::mutex> lock(state_);
      if (!registered(resource)) return false;
      resources_.erase(resource.id);
      for (auto& slot : resource.slots) {
        if (slot.feeding) slot.feeding->unsubscribe(slot.source);
        slot.feeding.reset();
      }
      for (auto& slot : resource.audioSlots) {
        if (slot.feeding) slot.feeding->unsubscribe(slot.source);
        slot.feeding.reset();
      }
      if (resource.kind == Resource::Kind::kPublisher) {
        publisherOf_.erase(resource.stream);
        for (auto& layer : resource.layers) layer->close();
        refeedStream(resource.stream);
      }
    }
    resource.pc->Close();
    log("ended " + ShortId(resource.id) + (resource.stream.empty() ? std::string() : " (" + resource.stream + ")"));
    return true;
  }

  // Whether `resource` is registered (not ended). Under the state lock.
  bool registered(const Resource& resource) const {
    const auto it = resources_.find(resource.id);
    return it != resources_.end() && it->second.get() == &resource;
  }

  // The codec a published stream's video was answered in; empty when the
  // stream is not published.
  std::string streamCodec(const std::string& stream) const {
    auto it = publisherOf_.find(stream);
    if (it == publisherOf_.end()) return {};
    return resources_.at(it->second)->videoCodec;
  }

  std::string codecList() const {
    std::string list;
    for (const auto& codec : codecOrder_) list += (list.empty() ? "" : " or ") + codec;
    return list;
  }

  void preferCodecs(MediaStack& stack, webrtc::RtpTransceiverInterface& transceiver,
                    const std::vector<std::string>& wanted, bool sending) {
    auto* factory = stack.rtc.factory();
    const auto capabilities = sending ? factory->GetRtpSenderCapabilities(cricket::MEDIA_TYPE_VIDEO)
                                      : factory->GetRtpReceiverCapabilities(cricket::MEDIA_TYPE_VIDEO);
    auto order = PreferredVideoCodecs(capabilities, wanted);
    const auto result = transceiver.SetCodecPreferences(order);
    if (!result.ok()) log(std::string("codec preferences refused: ") + result.message());
  }

  // The codec of each video m-section of a viewer's offer: a negotiated
  // slot keeps its own; a new one takes the codec of the stream bound to it
  // before it was negotiated (a pending bind) when the m-section offers it,
  // else the first of the server's order that the m-section offers. A codec
  // the m-section lacks would fail the answer, and every later offer of the
  // session with it.
  std::vector<std::string> planSlotCodecs(const Resource& resource, const webrtc::SessionDescriptionInterface& offer) {
    std::vector<std::string> planned;
    for (const auto& content : offer.description()->contents()) {
      const auto* media = content.media_description();
      if (media == nullptr || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
      const size_t slot = planned.size();
      const auto& offered = media->as_video()->codecs();
      const auto offers = [&](const std::string& name) {
        return std::any_of(offered.begin(), offered.end(),
                           [&](const cricket::VideoCodec& c) { return absl::EqualsIgnoreCase(c.name, name); });
      };
      std::string codec;
      if (slot < resource.slots.size()) {
        codec = resource.slots[slot].codec;
      } else if (slot < resource.bindings.size() && offers(streamCodec(resource.bindings[slot].stream))) {
        codec = streamCodec(resource.bindings[slot].stream);
      }
      if (codec.empty()) {
        for (const auto& wanted : codecOrder_) {
          if (offers(wanted)) {
            codec = wanted;
            break;
          }
        }
      }
      planned.push_back(codec.empty() ? settings_.videoCodec : codec);
    }
    return planned;
  }

  // What a viewer's failed renegotiation must not leave behind.
  struct ViewerState {
    size_t slots = 0;
    size_t audioSlots = 0;
    std::vector<SlotBinding> bindings;
    std::vector<std::string> plannedCodecs;
    std::string remoteUfrag;
    bool remoteTcpOnly = false;
  };

  static ViewerState viewerState(const Resource& resource) {
    return {resource.slots.size(), resource.audioSlots.size(), resource.bindings,
            resource.plannedCodecs, resource.remoteUfrag, resource.remoteTcpOnly};
  }

  // After an offer that failed once applied (its answer failed, or a step
  // timed out): the standard rollback back to the last stable description,
  // and the slots it added dropped, so that the session goes on as it was and
  // takes the next offer (a peer connection left in have-remote-offer answers
  // none). Empty when the peer connection is stable again, else why not: an
  // offer that fails inside libwebrtc's own apply steps marks the peer
  // connection broken for good.
  std::string rollBack(Resource& resource, const ViewerState& before) {
    auto observer = rtc::make_ref_counted<SetObserver>();
    auto done = observer->result.get_future();
    resource.pc->SetRemoteDescription(webrtc::CreateSessionDescription(webrtc::SdpType::kRollback, ""), observer);
    std::string failed = done.wait_for(kStepTimeout) == std::future_status::ready ? done.get() : "no rollback in time";
    {
      std::lock_guard<std::mutex> lock(state_);
      dropSlotsAfter(resource, before);
    }
    // An offer refused before it changed anything leaves nothing to roll back.
    if (resource.pc->signaling_state() == PeerConnectionInterface::kStable) return {};
    return failed.empty() ? "still not stable" : failed;
  }

  // Under the state lock.
  void dropSlotsAfter(Resource& resource, const ViewerState& before) {
    for (size_t slot = before.slots; slot < resource.slots.size(); ++slot) {
      if (resource.slots[slot].feeding) resource.slots[slot].feeding->unsubscribe(resource.slots[slot].source);
    }
    for (size_t slot = before.audioSlots; slot < resource.audioSlots.size(); ++slot) {
      if (resource.audioSlots[slot].feeding) {
        resource.audioSlots[slot].feeding->unsubscribe(resource.audioSlots[slot].source);
      }
    }
    resource.slots.resize(std::min(resource.slots.size(), before.slots));
    resource.audioSlots.resize(std::min(resource.audioSlots.size(), before.audioSlots));
    resource.bindings = before.bindings;
    resource.plannedCodecs = before.plannedCodecs;
    resource.remoteUfrag = before.remoteUfrag;
    resource.remoteTcpOnly = before.remoteTcpOnly;
  }

  // Each video m-section of a viewer's offer (not rejected) must offer the
  // codec planned for it: a negotiated slot's own, or one the server sends.
  // Without it libwebrtc fails the offer once applied (no codec to send) and
  // takes no later offer of the session, so it is refused before. Empty when
  // every one does.
  std::string unsendableVideo(const Resource& resource, const webrtc::SessionDescriptionInterface& offer,
                              const std::vector<std::string>& planned) const {
    size_t slot = 0;
    for (const auto& content : offer.description()->contents()) {
      const auto* media = content.media_description();
      if (media == nullptr || media->type() != cricket::MEDIA_TYPE_VIDEO) continue;
      const size_t index = slot++;
      if (content.rejected || index >= planned.size()) continue;
      const auto& offered = media->as_video()->codecs();
      if (std::none_of(offered.begin(), offered.end(),
                       [&](const cricket::VideoCodec& c) { return absl::EqualsIgnoreCase(c.name, planned[index]); })) {
        const bool negotiated = index < resource.slots.size();
        return "slot " + std::to_string(index) + " (mid " + content.name + ") " +
               (negotiated ? "carries " + planned[index] : "needs " + codecList()) +
               " video, which its m-section does not offer";
      }
    }
    return {};
  }

  std::vector<std::string> answeredVideoCodecs(Resource& resource) {
    std::vector<std::string> codecs;
    resource.stack->rtc.signalingThread()->BlockingCall([&] {
      if (const auto* local = resource.pc->local_description()) codecs = AnsweredVideoCodecs(*local);
    });
    return codecs;
  }

  // Under the state lock, as every method below that reads bindings, slots,
  // relays or the maps.
  // A resource being made counts as not connected. `replaced` (a publisher
  // about to end) is not counted.
  std::optional<MediaAnswer> checkCapacity(const MediaClient& client, const std::string& replaced = {}) const {
    const size_t ending = replaced.empty() ? 0 : 1;
    if (resources_.size() - ending + making_ >= settings_.limits.maxResources) {
      return Refuse(503, "too many sessions");
    }
    size_t unconnected = making_;
    // Per client source: one host with a whole IPv6 /64 counts once.
    const std::string source = ClientSource(client.address);
    const auto makingHere = makingFrom_.find(source);
    size_t unconnectedHere = makingHere == makingFrom_.end() ? 0 : makingHere->second;
    for (const auto& [id, resource] : resources_) {
      if (id == replaced || resource->observer->connected()) continue;
      ++unconnected;
      if (ClientSource(resource->client.address) == source) ++unconnectedHere;
    }
    if (unconnectedHere >= settings_.limits.maxUnconnectedPerAddress) {
      return Refuse(503, "too many sessions from this address waiting for their connection");
    }
    if (unconnected >= settings_.limits.maxUnconnected) {
      return Refuse(503, "too many sessions waiting for their connection");
    }
    return std::nullopt;
  }

  SlotAnswer slotRefusal(int status, std::string reason) const {
    SlotAnswer answer;
    answer.status = status;
    answer.reject = reason;
    answer.error = std::move(reason);
    return answer;
  }

  std::shared_ptr<Resource> find(const std::string& id) {
    std::lock_guard<std::mutex> lock(state_);
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
  }

  // The stack with the fewest resources (the first of equals): a member's
  // offer waits for the offers of the resources on its stack only.
  // Counted at once, so that members joining together spread.
  MediaStack& placeResource() {
    std::lock_guard<std::mutex> lock(placing_);
    MediaStack* least = stacks_.front().get();
    for (const auto& stack : stacks_) {
      if (stack->resources.load() < least->resources.load()) least = stack.get();
    }
    ++least->resources;
    return *least;
  }

  std::unique_ptr<Resource> newResource(Resource::Kind kind, const std::string& stream) {
    auto resource = std::make_unique<Resource>();
    resource->kind = kind;
    resource->stream = stream;
    resource->id = NewResourceId();
    if (resource->id.empty()) return nullptr;
    resource->observer = std::make_unique<PeerObserver>();
    MediaStack& stack = placeResource();
    PeerConnectionInterface::RTCConfiguration config;
    config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    config.bundle_policy = PeerConnectionInterface::kBundlePolicyBalanced;
    config.rtcp_mux_policy = PeerConnectionInterface::kRtcpMuxPolicyRequire;
    if (auto certificate = certificate_.current()) config.certificates.push_back(certificate);
    // Gathering starts now, not once the answer is set: the candidates are
    // ready while the offer is applied and answered.
    config.ice_candidate_pool_size = kPooledCandidateSessions;
    webrtc::PeerConnectionDependencies dependencies(resource->observer.get());
    dependencies.allocator = CreatePromptPortAllocator(stack.rtc);
    auto pc = stack.rtc.factory()->CreatePeerConnectionOrError(config, std::move(dependencies));
    resource->stack = &stack;
    if (!pc.ok()) {
      log("cannot create a peer connection: " + std::string(pc.error().message()));
      return nullptr;
    }
    resource->pc = pc.MoveValue();
    return resource;
  }

  // Applies the offer. For a viewer, each video m-section's codecs are put
  // in the order that makes the slot's codec the one sent: an answerer sends
  // the first codec of the offer it can, whatever its answer lists.
  bool setRemote(Resource& resource, const std::string& offer, std::string* error) {
    webrtc::SdpParseError parseError;
    auto description = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer, &parseError);
    if (!description) {
      *error = "malformed SDP offer: " + parseError.description;
      return false;
    }
    if (const std::string role = UnanswerableDtlsRole(*description, resource.pc->current_local_description());
        !role.empty()) {
      *error = "the offer carries a=setup:" + role +
               ": the session's DTLS role cannot change and holdconn is not served (send a=setup:actpass)";
      return false;
    }
    if (const std::string fault = BundleFault(*description->description(), resource.pc->current_local_description());
        !fault.empty()) {
      *error = "the offer's BUNDLE groups cannot be answered: " + fault;
      return false;
    }
    if (resource.kind != Resource::Kind::kPublisher) {
      std::vector<std::string> planned;
      std::string unsendable;
      {
        std::lock_guard<std::mutex> lock(state_);
        planned = planSlotCodecs(resource, *description);
        unsendable = unsendableVideo(resource, *description, planned);
      }
      if (!unsendable.empty()) {
        *error = "the offer cannot be answered: " + unsendable;
        return false;
      }
      resource.plannedCodecs = std::move(planned);
      PutVideoCodecsFirst(*description, resource.plannedCodecs);
    }
    auto observer = rtc::make_ref_counted<SetObserver>();
    auto result = observer->result.get_future();
    resource.pc->SetRemoteDescription(std::move(description), observer);
    if (result.wait_for(kStepTimeout) != std::future_status::ready) {
      *error = "the offer was not applied in time";
      return false;
    }
    *error = result.get();
    if (!error->empty()) {
      *error = "the offer cannot be answered: " + *error;
      return false;
    }
    resource.remoteUfrag = IceUfrag(offer);
    resource.remoteTcpOnly = OfferReachesOnlyOverTcp(offer);
    return true;
  }

  // CreateAnswer, SetLocalDescription, gathering: the answer with candidates.
  MediaAnswer answerAndSetLocal(Resource& resource, StepTimes* times = nullptr) {
    auto created = rtc::make_ref_counted<CreateObserver>();
    auto description = created->result.get_future();
    resource.pc->CreateAnswer(created.get(), {});
    if (description.wait_for(kStepTimeout) != std::future_status::ready) return Refuse(500, "no answer in time");
    auto answer = description.get();
    if (!answer) return Refuse(400, "the offer cannot be answered: " + created->message);
    auto set = rtc::make_ref_counted<SetObserver>();
    auto done = set->result.get_future();
    resource.pc->SetLocalDescription(std::move(answer), set);
    if (done.wait_for(kStepTimeout) != std::future_status::ready) return Refuse(500, "answer not applied in time");
    if (std::string failed = done.get(); !failed.empty()) return Refuse(500, "answer not applied: " + failed);
    if (times != nullptr) times->mark("answer");
    const bool withTcp = settings_.tcpCandidatesAlways || resource.remoteTcpOnly;
    resource.observer->waitGathered(kGatheringTimeout, kUdpCandidatesSettle, withTcp);
    MediaAnswer result;
    resource.stack->rtc.signalingThread()->BlockingCall([&] {
      if (const auto* local = resource.pc->local_description()) local->ToString(&result.sdp);
    });
    if (!withTcp) result.sdp = WithoutTcpCandidates(result.sdp);
    result.resourceId = resource.id;
    result.etag = "\"" + resource.id.substr(0, 8) + "-" + std::to_string(++resource.answers) + "\"";
    return result;
  }

  MediaAnswer negotiateViewer(std::unique_ptr<Resource> resource, const std::string& offer, Making& making) {
    std::string error;
    StepTimes times;
    if (!setRemote(*resource, offer, &error)) return Refuse(400, error);
    times.mark("offer");
    attachSlots(*resource);
    times.mark("slots");
    if (resource->slots.empty()) return Refuse(400, "the offer asks for no video");
    MediaAnswer answer = answerAndSetLocal(*resource, &times);
    times.mark("gathered");
    if (answer.status != 201) return answer;
    tuneSenders(*resource);
    times.mark("senders");
    const bool session = resource->kind == Resource::Kind::kSession;
    const std::string what = std::string(session ? "session " : "play ") + (session ? "" : resource->stream + " ") +
                             "as " + ShortId(resource->id) + ", slots " + std::to_string(resource->slots.size()) +
                             " (ms: " + times.text() + ")";
    {
      std::lock_guard<std::mutex> lock(state_);
      // Other players may have come while this one negotiated.
      if (!session && viewersOf(resource->stream) >= settings_.limits.maxViewersPerStream) {
        return Refuse(503, "too many viewers of " + resource->stream);
      }
      applyAll(*resource);
      resources_[answer.resourceId] = std::move(resource);
      making.registered();
    }
    log(what);
    return answer;
  }

  // Gives every transceiver the offer added a slot source and sends it; each
  // video m-line is answered in one codec (the bound stream's, else the
  // server's preferred one that the offer has).
  // The new slots are made first and added under the state lock: publishes
  // of other streams read the slots meanwhile.
  void attachSlots(Resource& resource) {
    size_t video = 0;
    size_t audio = 0;
    const size_t hadVideo = resource.slots.size();
    const size_t hadAudio = resource.audioSlots.size();
    std::vector<SlotMedia> newVideo;
    std::vector<AudioSlot> newAudio;
    MediaStack& stack = *resource.stack;
    // One turn of the signaling thread, as in publish().
    stack.rtc.signalingThread()->BlockingCall([&] {
      for (const auto& transceiver : resource.pc->GetTransceivers()) {
        if (transceiver->stopped()) continue;
        if (transceiver->media_type() == cricket::MEDIA_TYPE_AUDIO) {
          const size_t slot = audio++;
          if (slot >= static_cast<size_t>(settings_.limits.maxSlotsPerSession)) {
            transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kInactive);
            continue;
          }
          if (slot < hadAudio) continue;
          AudioSlot media;
          media.source = rtc::make_ref_counted<SlotAudioSource>();
          media.track = stack.rtc.factory()->CreateAudioTrack("slotaudio" + std::to_string(slot), media.source.get());
          transceiver->sender()->SetTrack(media.track.get());
          transceiver->sender()->SetStreams({"slot" + std::to_string(slot)});
          transceiver->sender()->SetEncoderToPacketizerFrameTransformer(media.source->transformer());
          transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
          newAudio.push_back(std::move(media));
          continue;
        }
        if (transceiver->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
        const size_t slot = video++;
        if (slot >= static_cast<size_t>(settings_.limits.maxSlotsPerSession)) {
          transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kInactive);
          continue;
        }
        if (slot < hadVideo) continue;
        SlotMedia media;
        media.codec = slot < resource.plannedCodecs.size() ? resource.plannedCodecs[slot] : settings_.videoCodec;
        preferCodecs(stack, *transceiver, {media.codec}, /*sending=*/true);
        // Made here, on the signaling thread: the source announces its live
        // state from its constructor, and the track made next registers with
        // it there, both under that thread's checker. (A blocking call to the
        // thread it already runs on is refused by libwebrtc's invoke rules.)
        media.source = rtc::make_ref_counted<SlotVideoSource>();
        media.track = stack.rtc.factory()->CreateVideoTrack("slot" + std::to_string(slot), media.source.get());
        transceiver->sender()->SetTrack(media.track.get());
        transceiver->sender()->SetStreams({"slot" + std::to_string(slot)});
        // Set before the answer, while the sender has no SSRC: libwebrtc keeps
        // it and applies it with the sender's SSRC, in the step that does so
        // anyway, instead of a call to the worker thread per sender after.
        auto parameters = transceiver->sender()->GetParameters();
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        if (auto set = transceiver->sender()->SetParameters(parameters); !set.ok()) {
          log(std::string("slot sender settings refused: ") + set.message());
        }
        transceiver->SetDirectionWithError(webrtc::RtpTransceiverDirection::kSendOnly);
        newVideo.push_back(std::move(media));
      }
    });
    std::lock_guard<std::mutex> lock(state_);
    for (auto& media : newAudio) resource.audioSlots.push_back(std::move(media));
    for (auto& media : newVideo) resource.slots.push_back(std::move(media));
    const size_t slots = std::max(resource.slots.size(), resource.audioSlots.size());
    if (resource.bindings.size() < slots) resource.bindings.resize(slots);
  }

  // The viewers' start rate, once per peer connection (its senders' own
  // settings are given as they are made, attachSlots).
  void tuneSenders(Resource& resource) {
    if (resource.bitrateSet) return;
    webrtc::BitrateSettings bitrate;
    bitrate.start_bitrate_bps = kViewerStartBitrateBps;
    resource.pc->SetBitrate(bitrate);
    resource.bitrateSet = true;
  }

  void applyAll(Resource& resource) {
    for (size_t slot = 0; slot < resource.bindings.size(); ++slot) apply(resource, static_cast<int>(slot));
  }

  std::shared_ptr<VideoRelay> relayFor(const SlotBinding& binding) {
    if (binding.stream.empty()) return nullptr;
    auto it = publisherOf_.find(binding.stream);
    if (it == publisherOf_.end()) return nullptr;
    const auto& layers = resources_.at(it->second)->layers;
    const size_t layer = binding.lowStream ? 1 : 0;
    return layer < layers.size() ? layers[layer] : nullptr;
  }

  // A low stream carries no audio of its own.
  std::shared_ptr<AudioRelay> audioRelayFor(const SlotBinding& binding) {
    if (binding.stream.empty() || binding.lowStream) return nullptr;
    auto it = publisherOf_.find(binding.stream);
    if (it == publisherOf_.end()) return nullptr;
    const auto& layers = resources_.at(it->second)->audioLayers;
    return layers.empty() ? nullptr : layers[0];
  }

  std::string sourceState(const SlotBinding& binding) {
    if (binding.stream.empty()) return {};
    auto relay = relayFor(binding);
    if (!relay) return "absent";
    return relay->live() ? "live" : "idle";
  }

  // Points a negotiated slot at the relay its binding names (or none).
  void apply(Resource& resource, int slot) {
    if (slot < 0 || static_cast<size_t>(slot) >= resource.bindings.size()) return;
    if (static_cast<size_t>(slot) < resource.audioSlots.size()) {
      AudioSlot& audio = resource.audioSlots[slot];
      const SlotBinding& binding = resource.bindings[slot];
      auto wanted = audioRelayFor(binding);
      audio.source->setMuted(binding.audioOff);
      if (wanted != audio.feeding) {
        if (audio.feeding) audio.feeding->unsubscribe(audio.source);
        if (wanted) wanted->subscribe(audio.source);
        audio.feeding = std::move(wanted);
      }
    }
    if (static_cast<size_t>(slot) >= resource.slots.size()) return;
    SlotMedia& media = resource.slots[slot];
    const SlotBinding& binding = resource.bindings[slot];
    auto wanted = relayFor(binding);
    // A stream bound before its slot was answered in another codec cannot go
    // out on it: the slot stays empty until another stream is bound.
    if (wanted && wanted->codec() != webrtc::PayloadStringToCodecType(media.codec)) wanted = nullptr;
    media.source->setPaused(binding.paused);
    if (wanted == media.feeding) return;
    if (media.feeding) media.feeding->unsubscribe(media.source);
    const bool startsAtKey = wanted && wanted->subscribe(media.source);
    // Unless it starts at the stream's latest frame, a viewer whose
    // connection is up starts at the stream's next key frame: asked for now
    // rather than when the next forwarded frame reaches the slot's encoder,
    // up to a frame interval later. Not for a paused slot, nor before the
    // connection is up: the key frame would come too soon for it and hold the
    // stream's next ask back.
    if (wanted && !startsAtKey && !binding.paused && resource.observer->connected()) wanted->requestKeyFrame();
    media.feeding = std::move(wanted);
  }

  // After a stream is published or ends: every slot bound to it follows.
  void refeedStream(const std::string& stream) {
    for (auto& [id, resource] : resources_) {
      for (size_t slot = 0; slot < resource->bindings.size(); ++slot) {
        if (resource->bindings[slot].stream == stream) apply(*resource, static_cast<int>(slot));
      }
    }
  }

  size_t viewersOf(const std::string& stream) const {
    size_t count = 0;
    for (const auto& [id, resource] : resources_) {
      if (resource->kind == Resource::Kind::kPublisher) continue;
      for (const auto& binding : resource->bindings) count += binding.stream == stream ? 1 : 0;
    }
    return count;
  }

  MediaRouterSettings settings_;
  // The forwarded video codecs, the preferred one (sessions' slots) first.
  std::vector<std::string> codecOrder_;
  // Built once by start(); a resource is placed on the one with the fewest.
  std::vector<std::unique_ptr<MediaStack>> stacks_;
  std::mutex placing_;
  // The DTLS certificate of every peer connection (server_certificate.h).
  ServerCertificate certificate_;
  // Guards the maps, and every resource's fields that others read (Resource).
  std::mutex state_;
  std::map<std::string, std::shared_ptr<Resource>> resources_;
  std::map<std::string, std::string> publisherOf_;
  // Resources being made (Making), in total and by client source (ClientSource).
  size_t making_ = 0;
  std::map<std::string, size_t> makingFrom_;
};

}  // namespace

std::unique_ptr<IMediaRouter> CreateRtcMediaRouter(const MediaRouterSettings& settings) {
  auto router = std::make_unique<RtcMediaRouter>(settings);
  if (!router->start()) return nullptr;
  return router;
}

}  // namespace orvan::media
