#include "orvan/sdk_version.h"

namespace orvan {
namespace {

constexpr char kSdkVersion[] = "3.0.3.3";
constexpr char kSdkBuildInfo[] = "Orvan Interactive SDK 3.0.3.3 (Nov 20 2026 15:10:44)";

}  // namespace

const char* getSdkVersion() { return kSdkVersion; }

const char* getSdkBuildInfo() { return kSdkBuildInfo; }

}  // namespace orvan
