// The SDK's version, readable without the engine.
#ifndef ORVAN_SDK_VERSION_H_
#define ORVAN_SDK_VERSION_H_

namespace orvan {

// "3.0.3.3"
const char* getSdkVersion();
const char* getSdkBuildInfo();

}  // namespace orvan

#endif  // ORVAN_SDK_VERSION_H_
