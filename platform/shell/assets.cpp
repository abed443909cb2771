/*
 * Serves page files by key from two kinds of table and supplies the script digests for a
 * content-security policy. The embedded table keeps brotli streams sorted by key, finds one by
 * binary search and decodes it anew on each request. The memory table holds plain text and
 * computes its digests once, while it is built. Both are filled in their constructors and only
 * read afterwards. The brotli encoder here produces the kind of stream that the decoder accepts.
 */
#include "platform/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>

#include "base/base64.hpp"
#include "base/hash.hpp"

namespace tolm::shell {

// The single quotes belong to the policy's syntax for a hash source. The hash covers the exact
// bytes given, so it has to be taken from the plain script and not from its compressed form.
std::string csp_sha256(std::string_view bytes) {
    const auto digest = base::sha256(bytes);
    return "'sha256-" + base::base64::encode(std::span<const std::uint8_t>(digest.data(), digest.size())) +
           "'";
}

// Empty input also gives nothing: the decoder asks for more, none is left, and the result is not a
// success.
std::optional<std::string> brotli_decode(std::string_view stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr)
        return std::nullopt;
    std::string out;
    out.reserve(stored.size());
    constexpr std::size_t kBuffer = 4096;
    std::uint8_t output[kBuffer];
    std::size_t consumed = 0;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
    // Each round offers at most 4096 bytes from `consumed` on; a stream of 10000 bytes goes in as
    // 4096, 4096 and 1808.
    while (true) {
        // Hand the input over in 4 KiB pieces, as a reader would.
        std::size_t available_in = std::min(kBuffer, stored.size() - consumed);
        const std::uint8_t* next_in = reinterpret_cast<const std::uint8_t*>(stored.data()) + consumed;
        const std::size_t offered = available_in;
        // One piece of input can expand to many buffers of output. The decoder advances next_in
        // and available_in itself, so they are set outside this loop and each further call resumes
        // where the last one stopped.
        do {
            std::size_t available_out = kBuffer;
            std::uint8_t* next_out = output;
            result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out,
                                                   nullptr);
            // Only the filled part of the buffer is taken; the last call seldom fills it.
            out.append(reinterpret_cast<const char*>(output), kBuffer - available_out);
        } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        consumed += offered - available_in;
        // A truncated stream still wants input when all of it is consumed. Without the second
        // condition the loop would go on offering zero bytes forever.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || consumed == stored.size())
            break;
    }
    // Released before the result is judged, so that both returns below are covered.
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream count as a failure too: a 100-byte stream followed by 5
    // more ends with `consumed` at 100 against a size of 105.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || consumed != stored.size())
        return std::nullopt;
    return out;
}

std::string brotli_encode(std::string_view plain) {
    // Room for brotli's worst case, so text that does not compress still fits. `size` goes in as
    // the capacity and comes back as the length written. Even empty text encodes to at least one
    // byte, so an empty return means failure.
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

EmbeddedAssets::EmbeddedAssets(std::span<const EmbeddedEntry> entries, std::vector<CspDigest> global_digests,
                               std::map<std::string, std::vector<CspDigest>> document_digests)
    : entries_(entries.begin(), entries.end()),
      global_(std::move(global_digests)),
      documents_(std::move(document_digests)) {
    // The binary search in get() depends on this order, and list() reports in it.
    std::sort(entries_.begin(), entries_.end(),
              [](const EmbeddedEntry& a, const EmbeddedEntry& b) { return a.key < b.key; });
}

std::optional<std::string> EmbeddedAssets::get(std::string_view key) const {
    // The search stops at the first key not less than the one asked for, hence the equality test:
    // with "/a.js" and "/c.js" stored, "/b.js" lands on "/c.js" and gives nothing.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                     [](const EmbeddedEntry& e, std::string_view k) { return e.key < k; });
    if (it == entries_.end() || it->key != key)
        return std::nullopt;
    return brotli_decode(std::string_view(reinterpret_cast<const char*>(it->data), it->size));
}

std::vector<std::pair<std::string, std::size_t>> EmbeddedAssets::list() const {
    std::vector<std::pair<std::string, std::size_t>> out;
    // These are compressed sizes, whereas MemoryAssets lists plain ones.
    for (const auto& e : entries_)
        out.emplace_back(std::string(e.key), e.size);
    return out;
}

// A document without digests of its own gets just the global ones.
std::vector<CspDigest> EmbeddedAssets::script_digests(std::string_view key) const {
    auto out = global_;
    if (const auto it = documents_.find(std::string(key)); it != documents_.end())
        out.insert(out.end(), it->second.begin(), it->second.end());
    return out;
}

MemoryAssets::MemoryAssets(std::map<std::string, std::string> files) {
    for (auto& [key, body] : files) {
        // The digest must be computed before the body is moved into the map below. The length test
        // leaves out a key that is only ".js".
        if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0)
            digests_.push_back({CspDigest::Kind::Script, csp_sha256(body)});
        files_.emplace(key, std::move(body));
    }
}

std::optional<std::string> MemoryAssets::get(std::string_view key) const {
    const auto it = files_.find(key);
    if (it == files_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, std::size_t>> MemoryAssets::list() const {
    std::vector<std::pair<std::string, std::size_t>> out;
    for (const auto& [key, body] : files_)
        out.emplace_back(key, body.size());
    return out;
}

// The key plays no part: each document is given the digests of all the scripts in the table.
std::vector<CspDigest> MemoryAssets::script_digests(std::string_view) const {
    return digests_;
}

}  // namespace tolm::shell
