// The catalogue document written by scripts/write-model-snapshot, taken into the program as it is. The
// build passes its path and its SHA-256 (so that a changed file compiles this source again, cache or not).
#include "engine/api/model_snapshot.hpp"

#ifndef OSTREL_MODEL_SNAPSHOT_PATH
#error "the build names the snapshot file"
#endif

#define OSTREL_STR2(x) #x
#define OSTREL_STR(x) OSTREL_STR2(x)

// Digest of the embedded file: OSTREL_MODEL_SNAPSHOT_SHA256
__asm__(".section .rodata\n"
        ".balign 16\n"
        ".global ostrel_model_snapshot_begin\n"
        "ostrel_model_snapshot_begin:\n"
        ".incbin " OSTREL_STR(OSTREL_MODEL_SNAPSHOT_PATH) "\n"
        ".global ostrel_model_snapshot_end\n"
        "ostrel_model_snapshot_end:\n"
        ".previous\n");

extern "C" const char ostrel_model_snapshot_begin[];
extern "C" const char ostrel_model_snapshot_end[];

namespace ostrel::api {

std::string_view embedded_model_snapshot() {
    static const char* const kDigest = OSTREL_STR(OSTREL_MODEL_SNAPSHOT_SHA256);
    (void)kDigest;
    return std::string_view(
        ostrel_model_snapshot_begin,
        static_cast<std::size_t>(ostrel_model_snapshot_end - ostrel_model_snapshot_begin));
}

}  // namespace ostrel::api
