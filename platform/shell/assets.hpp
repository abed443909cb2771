// The page's files as the shell serves them: the embedded table the build packs from the front end's
// distribution folder (each file brotli-compressed, with the script digests a policy may allow), and a plain
// table in memory for tests and stand-in pages.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/context.hpp"

namespace tolm::shell {

// One stored file: its key ("/assets/index.js") and its brotli stream, which lives for the whole process.
struct EmbeddedEntry {
    std::string_view key;
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

class EmbeddedAssets final : public AssetSource {
  public:
    // `entries` must outlive the table (the build's tables are static).
    EmbeddedAssets(std::span<const EmbeddedEntry> entries, std::vector<CspDigest> global_digests,
                   std::map<std::string, std::vector<CspDigest>> document_digests = {});

    // Decompresses on every call; a stream that does not decode gives nothing, as a missing key does.
    std::optional<std::string> get(std::string_view key) const override;
    std::vector<std::pair<std::string, std::size_t>> list() const override;
    std::vector<CspDigest> script_digests(std::string_view key) const override;

  private:
    std::vector<EmbeddedEntry> entries_;  // sorted by key
    std::vector<CspDigest> global_;
    std::map<std::string, std::vector<CspDigest>> documents_;
};

// Plain files by key; every ".js" file's digest is a global script digest.
class MemoryAssets final : public AssetSource {
  public:
    explicit MemoryAssets(std::map<std::string, std::string> files);

    std::optional<std::string> get(std::string_view key) const override;
    std::vector<std::pair<std::string, std::size_t>> list() const override;
    std::vector<CspDigest> script_digests(std::string_view key) const override;

  private:
    std::map<std::string, std::string, std::less<>> files_;
    std::vector<CspDigest> digests_;
};

// The table the build packed into the program from the front end's distribution folder (or the stand-in
// page); defined by the generated source that the program links (tolm-asset-pack).
std::shared_ptr<const AssetSource> packed_assets();

// "'sha256-" + base64 of the SHA-256 of `bytes` + "'".
std::string csp_sha256(std::string_view bytes);

// The whole brotli stream decoded through 4 KiB buffers; nothing when it does not decode.
std::optional<std::string> brotli_decode(std::string_view stored);
// Compresses at the highest quality (the build's packer).
std::string brotli_encode(std::string_view plain);

}  // namespace tolm::shell
