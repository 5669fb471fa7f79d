// Row loops built for the vector units the CPU has.
#pragma once

// A function marked ORVAN_VECTOR_CLONES is built three times (AVX2, SSE4.1
// and plain x86-64) and the build for the CPU is picked at load time: loops
// written over plain words, a shape the compiler turns into vector code, run
// on the widest unit present. Sanitizer builds keep the plain build: the
// load-time pick runs before the sanitizer's runtime is up and crashes in its
// instrumentation.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define ORVAN_VECTOR_CLONES
#else
#define ORVAN_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "arch=x86-64-v2", "default")))
#endif
