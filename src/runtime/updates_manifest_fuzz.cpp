// The update manifest comes from the network: every reader of it must take any bytes without crashing, and
// whatever it accepts must hold the invariants the update check relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/runtime/updates_manifest.hpp"

using namespace tolm::runtime;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto manifest = parse_update_manifest(text)) {
        for (const UpdateRelease& r : manifest->releases) {
            if (r.size && *r.size == 0)
                std::abort();  // a size of 0 means unknown and must not survive as a size
        }
    }
    (void)parse_envelope(text);
    // No trusted key: nothing may ever verify.
    if (verify_envelope(text, {}, 0))
        std::abort();
    for (const TrustedKey& key : parse_keys(text)) {
        if (key.id.find(',') != std::string::npos)
            std::abort();
    }
    if (auto url = checked_url(text)) {
        if (url->scheme != "https" || (url->user && !url->user->empty()) || url->password)
            std::abort();
    }
    return 0;
}
