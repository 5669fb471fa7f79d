// Task queues for the viewers' (pass-through) encoders that all run on one
// thread. A publisher's frame reaches every viewer's encoder in one task of
// its decoding thread; with a queue each, it woke one thread per viewer, and
// each of those woke the worker with its packets at its own moment. As lanes
// of one thread, one wake-up serves every viewer of the frame.
#pragma once

#include <memory>

#include "api/task_queue/task_queue_factory.h"

namespace orvan::media {

// Queues named "EncoderQueue" (libwebrtc's video send streams) become lanes
// of one shared thread, each a sequence of its own; others come from `base`.
std::unique_ptr<webrtc::TaskQueueFactory> CreateEncoderLaneFactory(std::unique_ptr<webrtc::TaskQueueFactory> base);

}  // namespace orvan::media
