// One fuzz target per parser of outside input. A target's file defines its
// entry with ORVAN_FUZZ_TARGET(name) { ... } and checks what the parser
// promises with FUZZ_CHECK. Built with ORVAN_FUZZ_ENGINE (clang's libFuzzer,
// `./test.sh --fuzz`) the entry is LLVMFuzzerTestOneInput of an executable
// of its own; otherwise every target registers under its name with the
// replay program, which runs each file of tests/fuzz/corpus/<name>/ through
// it as an ordinary test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace orvan::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

// Replay build only: adds a target; true, so that it can initialise a static.
bool RegisterTarget(const char* name, Entry entry);

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace orvan::fuzz

// A promise of the parser that an input broke: aborts, so that the fuzzer
// keeps the input and the replay fails on it.
#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::orvan::fuzz::CheckFailed(#condition, __FILE__, __LINE__))

#if defined(ORVAN_FUZZ_ENGINE)
#define ORVAN_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#else
#define ORVAN_FUZZ_TARGET(name)                                                      \
  static int OrvanFuzzTarget_##name(const uint8_t* data, size_t size);               \
  [[maybe_unused]] static const bool orvanFuzzRegistered_##name =                    \
      ::orvan::fuzz::RegisterTarget(#name, &OrvanFuzzTarget_##name);                 \
  static int OrvanFuzzTarget_##name(const uint8_t* data, size_t size)
#endif
