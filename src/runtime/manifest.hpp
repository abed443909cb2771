// The release manifest of the proxy core compiled into the program: the release archives of one sing-box
// version for several systems and processors. A plain, unsigned list shown as "available" versions; nothing
// is downloaded or installed from it (the signed update manifest serves upgrades).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "src/runtime_error/error.hpp"

namespace tolm::runtime {

// Container format of a release archive; JSON "tar.gz" and "zip".
enum class ArchiveFormat { TarGz, Zip };

struct Artifact {
    std::string url;
    std::string sha256;  // not checked for form when read
    std::uint64_t size = 0;
    ArchiveFormat format = ArchiveFormat::TarGz;
};

struct ConfigSchema {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

struct Release {
    std::string upstream_version;  // without a leading "v"
    std::string platform;          // compared with host_platform().first
    std::string arch;              // compared with host_platform().second
    Artifact artifact;
    std::string upstream_asset;
    std::string source_url;
    std::string license;  // SPDX identifier
    std::optional<ConfigSchema> config_schema;
    bool breaking = false;
    bool yanked = false;  // never offered as available
    std::optional<std::string> published_at;
};

struct RuntimeManifest {
    std::uint32_t schema = 0;
    std::string channel;
    std::string generated_at;  // empty when the text has none
    std::vector<Release> releases;

    // Parses the compiled-in text afresh on every call.
    static base::Result<RuntimeManifest, RuntimeError> builtin();
    // The same reader over any text; faults are StateFile errors "builtin manifest is invalid: ...".
    static base::Result<RuntimeManifest, RuntimeError> from_text(std::string_view text);
    // (platform, architecture) of this build, e.g. ("linux", "x86_64"); fixed at compile time.
    static std::pair<std::string, std::string> host_platform();
};

// The JSON text compiled into the program (generated at build time from the release archive the build packs,
// into tolm_runtime_builtin: only executables link it, so that no library waits for the stand-in core).
std::string_view builtin_manifest_text();

// The JSON texts of a format ("tar.gz", "zip").
std::string_view archive_format_name(ArchiveFormat format);

base::JsonStatus json_read(const base::JsonNode& node, ArchiveFormat& out);
base::JsonStatus json_read(const base::JsonNode& node, Artifact& out);
base::JsonStatus json_read(const base::JsonNode& node, ConfigSchema& out);
base::JsonStatus json_read(const base::JsonNode& node, Release& out);
base::JsonStatus json_read(const base::JsonNode& node, RuntimeManifest& out);

}  // namespace tolm::runtime
