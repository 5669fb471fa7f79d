#include "c_api/engine_session.h"

#include <utility>
#include <vector>

#include "c_api/engine_event_bridge.h"
#include "c_api/qoe_call_sample.h"
#include "orvan/input_events.h"

namespace orvan::capi {

InteractiveEngineSession::InteractiveEngineSession()
    : remoteFrames_(std::make_shared<RemoteFrameDelivery>()), qoe_(makeQoeCallSink(qoeSources())) {}

// The sink reads the engine until its shutdown, which the destructor runs
// before the engine goes.
QoeCallSources InteractiveEngineSession::qoeSources() {
  QoeCallSources sources;
  sources.mediaIntent = [this] {
    const std::string owner = qoe_.ownerView().connection;
    if (owner.empty() || !engine_) return qoe::QoeCallBinder::MediaIntent();
    return QoeBinderIntent(engine_->getQoeMediaIntent(owner));
  };
  sources.fillSample = [this](qoe::QoeCallBinder::WindowInput& input) {
    const QoeSessionState::OwnerView view = qoe_.ownerView();
    if (view.connection.empty() || !engine_) return false;
    FillQoeWindowInput(*engine_, view.connection, view.callType == "ONE_TO_ONE", view.remoteUsers, input);
    return true;
  };
  return sources;
}

std::shared_ptr<InteractiveEngineSession> InteractiveEngineSession::create(
    std::unique_ptr<IInteractiveEngine> engine) {
  std::shared_ptr<InteractiveEngineSession> session(new InteractiveEngineSession());
  session->selfEntry_ = std::make_shared<Entry>(session);
  session->engine_ = engine ? std::move(engine) : std::unique_ptr<IInteractiveEngine>(createInteractiveEngine());
  session->eventRecord_.store(std::make_shared<const Record>(Record{}));
  // Registered with the engine once the caller installs callbacks.
  session->engineHandler_ = std::make_unique<EngineEventBridge>(session->selfEntry_, nullptr, "default");
  return session;
}

InteractiveEngineSession::~InteractiveEngineSession() {
  checkDestroyedByDestroy(selfEntry_, "InteractiveEngine");
  if (engine_) engine_->setEventHandler(nullptr);
  qoe_.stop();
  remoteFrames_->delivery.shutdown();
  // The handlers go after the engine: an event the engine had already started
  // may still be entering one of them.
  engine_.reset();
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    connHandlers_.clear();
  }
  selfEntry_.reset();
  engineHandler_.reset();
  // The engine no longer draws: the views' holds go back to the registry.
  std::lock_guard<std::mutex> lock(rendererMutex_);
  localView_.reset();
  remoteViews_.clear();
}

std::string InteractiveEngineSession::rendererKey(const std::string& connectionId, const std::string& userId) {
  return connectionId + '\x1f' + userId;
}

std::shared_ptr<IVideoRenderer> InteractiveEngineSession::bindLocalView(void* view) {
  std::lock_guard<std::mutex> lock(rendererMutex_);
  if (!localView_) localView_ = std::make_unique<ScopedVideoRenderer>();
  localView_->reset(view);
  return localView_->renderer();
}

std::shared_ptr<IVideoRenderer> InteractiveEngineSession::bindRemoteView(const std::string& key, void* view) {
  std::lock_guard<std::mutex> lock(rendererMutex_);
  if (view == nullptr) {
    remoteViews_.erase(key);
    return nullptr;
  }
  std::unique_ptr<ScopedVideoRenderer>& binding = remoteViews_[key];
  if (!binding) binding = std::make_unique<ScopedVideoRenderer>();
  binding->reset(view);
  return binding->renderer();
}

std::shared_ptr<IVideoRenderer> InteractiveEngineSession::boundRemoteRenderer(const std::string& key,
                                                                             void* view) const {
  std::lock_guard<std::mutex> lock(rendererMutex_);
  if (view == nullptr) return nullptr;
  const auto it = remoteViews_.find(key);
  if (it == remoteViews_.end() || !it->second || it->second->view() != view) return nullptr;
  return it->second->renderer();
}

InteractiveEngineSession::Record InteractiveEngineSession::recordFor(const RecordSlot* connectionSlot) const {
  if (connectionSlot != nullptr) {
    if (std::shared_ptr<const Record> own = connectionSlot->load()) return *own;
  }
  if (std::shared_ptr<const Record> shared = eventRecord_.load()) return *shared;
  return Record{};
}

void InteractiveEngineSession::setEventRecord(const Record* record) {
  eventRecord_.store(std::make_shared<const Record>(record != nullptr ? *record : Record{}));
  registerHandlers();
}

void InteractiveEngineSession::registerHandlers() {
  engine_->setEventHandler(engineHandler_.get());
  std::vector<std::pair<std::string, EngineEventBridge*>> handlers;
  {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    for (const auto& [id, conn] : connHandlers_) handlers.emplace_back(id, conn->handler.get());
  }
  for (const auto& [id, handler] : handlers) engine_->setEventHandlerEx(id, handler);
}

EngineEventBridge* InteractiveEngineSession::connectionHandler(const std::string& key, const Record* record) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  std::unique_ptr<ConnHandler>& conn = connHandlers_[key];
  if (!conn) conn = std::make_unique<ConnHandler>();
  conn->record.store(record != nullptr ? std::make_shared<const Record>(*record) : nullptr);
  if (!conn->handler) conn->handler = std::make_unique<EngineEventBridge>(selfEntry_, &conn->record, key);
  return conn->handler.get();
}

void InteractiveEngineSession::setPeerServerRecord(const OrvanPeerServerCallbacks* record) {
  peerServerGate_.set(record != nullptr ? std::make_shared<const OrvanPeerServerCallbacks>(*record) : nullptr);
  if (record != nullptr) engine_->setEventHandler(engineHandler_.get());
}

void InteractiveEngineSession::setDataCallback(OrvanDataCallback function, void* userData) {
  if (function == nullptr) {
    dataGate_.set(nullptr);
    engine_->setDataCallback({});
    return;
  }
  dataGate_.set(std::make_shared<const DataTable>(DataTable{function, userData}));
  engine_->setDataCallback([entry = selfEntry_](const std::string& from, const std::vector<uint8_t>& data) {
    const std::shared_ptr<InteractiveEngineSession> session = Entry::lock(entry);
    if (!session) return;
    session->dataGate_.invoke([&](const DataTable& table) {
      table.function(table.userData, from.c_str(), data.empty() ? nullptr : data.data(),
                     static_cast<int>(data.size()));
    });
  });
}

void InteractiveEngineSession::setInputEventCallback(OrvanInputEventCallback function, void* userData) {
  if (function == nullptr) {
    inputGate_.set(nullptr);
    engine_->setInputEventCallback({});
    return;
  }
  inputGate_.set(std::make_shared<const InputEventTable>(InputEventTable{function, userData}));
  engine_->setInputEventCallback([entry = selfEntry_](const std::string& from, const std::string& json) {
    const std::shared_ptr<InteractiveEngineSession> session = Entry::lock(entry);
    if (!session) return;
    session->inputGate_.invoke([&](const InputEventTable& table) {
      MouseMoveEvent move;
      MouseButtonEvent button;
      MouseScrollEvent scroll;
      KeyboardEvent key;
      ClipboardEvent clipboard;
      const int type = parseInputEvent(json, move, button, scroll, key, clipboard);
      const void* event = nullptr;
      // The engine's records share the C records' layout.
      switch (type) {
        case kInputEventMouseMove: event = &move; break;
        case kInputEventMouseButton: event = &button; break;
        case kInputEventMouseScroll: event = &scroll; break;
        case kInputEventKeyboard: event = &key; break;
        case kInputEventClipboard: event = clipboard.text.c_str(); break;
        default: return;  // not an input event
      }
      table.function(table.userData, from.c_str(), type, event);
    });
  });
}

void InteractiveEngineSession::setMemberArrivalCallback(OrvanMemberArrivalCallback function, void* userData) {
  if (function == nullptr) {
    arrivalGate_.set(nullptr);
    engine_->setMemberArrivalCallback({});
    return;
  }
  arrivalGate_.set(std::make_shared<const MemberArrivalTable>(MemberArrivalTable{function, userData}));
  engine_->setMemberArrivalCallback([entry = selfEntry_](const std::string& userId) {
    const std::shared_ptr<InteractiveEngineSession> session = Entry::lock(entry);
    if (!session) return;
    session->arrivalGate_.invoke(
        [&](const MemberArrivalTable& table) { table.function(table.userData, userId.c_str()); });
  });
}

void InteractiveEngineSession::setRemoteFrameCallback(OrvanRemoteVideoFrameCallback function, void* userData) {
  remoteFrames_->gate.set(function != nullptr
                              ? std::make_shared<const RemoteFrameTable>(RemoteFrameTable{function, userData})
                              : nullptr);
  if (function == nullptr) {
    engine_->setRenderFrameInterceptor({});
    return;
  }
  engine_->setRenderFrameInterceptor(
      [entry = selfEntry_, delivery = remoteFrames_](const std::shared_ptr<IVideoFrame>& frame,
                                                     const std::string& userId) {
        return interceptFrame(entry, delivery, frame, userId);
      });
}

bool InteractiveEngineSession::interceptFrame(const SessionRef<InteractiveEngineSession>& entry,
                                              const std::shared_ptr<RemoteFrameDelivery>& delivery,
                                              const std::shared_ptr<IVideoFrame>& frame,
                                              const std::string& userId) {
  if (!frame || !delivery->gate.installed()) return true;
  delivery->delivery.offer([entry, delivery, frame, userId] {
    const std::shared_ptr<InteractiveEngineSession> session = Entry::lock(entry);
    if (!session) return;
    delivery->gate.invoke([&](const RemoteFrameTable& table) {
      std::shared_ptr<IVideoFrame> i420 = frame;
      if (i420->type() != VideoFrameType::I420) i420 = i420->toI420();
      if (!i420) return;
      table.function(table.userData, userId.c_str(), i420->width(), i420->height(), i420->dataY(),
                     i420->strideY(), i420->dataU(), i420->strideU(), i420->dataV(), i420->strideV(),
                     i420->timestampNs() / 1000000);
    });
  });
  return true;
}

}  // namespace orvan::capi
