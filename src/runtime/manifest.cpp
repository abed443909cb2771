/*
 * Turns the JSON text of the release manifest into typed records and names the host platform they
 * are compared with. Parsing starts in from_text(), which hands the text to the JSON reader; the
 * json_read overloads then call one another by field type, from manifest to release to artifact
 * and format. builtin() is the same path fed with the compiled-in text.
 */
#include "src/runtime/manifest.hpp"

namespace tolm::runtime {

std::string_view archive_format_name(ArchiveFormat format) {
    return format == ArchiveFormat::Zip ? "zip" : "tar.gz";
}

base::JsonStatus json_read(const base::JsonNode& node, ArchiveFormat& out) {
    // Must agree with archive_format_name(), which maps the same two values back to text.
    static constexpr base::JsonEnumName<ArchiveFormat> kNames[] = {{"tar.gz", ArchiveFormat::TarGz},
                                                                   {"zip", ArchiveFormat::Zip}};
    return base::json_read_enum(node, out, kNames);
}

base::JsonStatus json_read(const base::JsonNode& node, Artifact& out) {
    return base::JsonRecord("Artifact")
        .required("url", out.url)
        .required("sha256", out.sha256)
        .required("size", out.size)
        .required("format", out.format)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, ConfigSchema& out) {
    return base::JsonRecord("ConfigSchema").required("min", out.min).required("max", out.max).read(node);
}

// An absent "breaking" or "yanked" leaves the member's initial false, while an absent optional
// field stays without a value.
base::JsonStatus json_read(const base::JsonNode& node, Release& out) {
    return base::JsonRecord("Release")
        .required("upstream_version", out.upstream_version)
        .required("platform", out.platform)
        .required("arch", out.arch)
        .required("artifact", out.artifact)
        .required("upstream_asset", out.upstream_asset)
        .required("source_url", out.source_url)
        .required("license", out.license)
        .optional("config_schema", out.config_schema)
        .defaulted("breaking", out.breaking)
        .defaulted("yanked", out.yanked)
        .optional("published_at", out.published_at)
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, RuntimeManifest& out) {
    return base::JsonRecord("RuntimeManifest")
        .required("schema", out.schema)
        .required("channel", out.channel)
        .defaulted("generated_at", out.generated_at)
        .required("releases", out.releases)
        .read(node);
}

base::Result<RuntimeManifest, RuntimeError> RuntimeManifest::from_text(std::string_view text) {
    auto parsed = base::json_from_text<RuntimeManifest>(text);
    // Whatever the JSON fault, callers see one StateFile error with this fixed prefix, followed by
    // the reader's own description.
    if (!parsed)
        return base::err(
            RuntimeError::state_file("builtin manifest is invalid: " + parsed.error().to_string()));
    return std::move(*parsed);
}

base::Result<RuntimeManifest, RuntimeError> RuntimeManifest::builtin() {
    return from_text(builtin_manifest_text());
}

std::pair<std::string, std::string> RuntimeManifest::host_platform() {
#if defined(__aarch64__)
    // Chosen by the compiler's target macro, so it describes the build and not the machine it runs
    // on.
    return {"linux", "arm64"};
#else
    return {"linux", "x86_64"};
#endif
}

}  // namespace tolm::runtime
