#include "c_api/qoe_call_sink.h"

#include "c_api/qoe_pipeline_sink.h"

#include <mutex>
#include <utility>

namespace orvan::capi {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

QoeCallSinkFactory& Factory() {
  static QoeCallSinkFactory* factory = new QoeCallSinkFactory();
  return *factory;
}

}  // namespace

void setQoeCallSinkFactoryForTesting(QoeCallSinkFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

std::shared_ptr<IQoeCallSink> makeQoeCallSink(QoeCallSources sources) {
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    if (Factory()) return Factory()();
  }
  return std::make_shared<QoePipelineSink>(std::move(sources));
}

}  // namespace orvan::capi
