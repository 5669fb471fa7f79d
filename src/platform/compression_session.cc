#include "platform/compression_session.h"

#include <mutex>

namespace orvan::internal {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

CompressionSessionFactory& FactoryOverride() {
  static CompressionSessionFactory factory;
  return factory;
}

}  // namespace

std::string SessionStatusDescription(int status) {
  switch (status) {
    case kSessionErrorPropertyNotSupported: return "The operation couldn't be completed: property not supported";
    case kSessionErrorParameter: return "The operation couldn't be completed: invalid parameter";
    case kSessionErrorInvalidSession: return "The operation couldn't be completed: invalid session";
    case kSessionErrorAllocationFailed: return "The operation couldn't be completed: allocation failed";
    case kSessionErrorPixelTransferNotSupported: return "The operation couldn't be completed: pixel transfer not supported";
    case kSessionErrorCouldNotFindEncoder: return "The operation couldn't be completed: no video encoder found";
    case kSessionErrorDecoderMalfunction: return "The operation couldn't be completed: video decoder malfunction";
    case kSessionErrorEncoderMalfunction: return "The operation couldn't be completed: video encoder malfunction";
    case kFormatDescriptionErrorOutOfRange: return "The operation couldn't be completed: parameter set index out of range";
    case kPixelBufferErrorInvalidArgument: return "The operation couldn't be completed: invalid pixel buffer argument";
    case kPixelBufferErrorAllocationFailed: return "The operation couldn't be completed: pixel buffer allocation failed";
    case kPixelBufferErrorInvalidPixelFormat: return "The operation couldn't be completed: invalid pixel format";
    case kPixelBufferErrorInvalidSize: return "The operation couldn't be completed: invalid pixel buffer size";
    case kPixelBufferErrorPoolAllocationFailed: return "The operation couldn't be completed: pixel buffer pool allocation failed";
    default: return {};
  }
}

int CreateCompressionSession(int32_t width, int32_t height, uint32_t codecType,
                             const SourceImageAttributes& attributes, CompressionOutputCallback callback,
                             std::unique_ptr<ICompressionSession>& out) {
  CompressionSessionFactory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = FactoryOverride();
  }
  if (factory) return factory(width, height, codecType, attributes, std::move(callback), out);
  return CreatePlatformCompressionSession(width, height, codecType, attributes, std::move(callback), out);
}

void SetCompressionSessionFactoryForTesting(CompressionSessionFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  FactoryOverride() = std::move(factory);
}

}  // namespace orvan::internal
