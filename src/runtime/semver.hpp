// Semantic versions (MAJOR.MINOR.PATCH[-PRE][+BUILD]) as the update manifest and the runtime store write
// them. Parsing is strict: no leading "v", no blanks, no leading zeros in numeric parts.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::runtime {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre;    // dot-separated pre-release identifiers; empty for a release
    std::vector<std::string> build;  // dot-separated build metadata identifiers

    std::string to_string() const;

    // Total order: precedence (major, minor, patch, then pre-release, where a release outranks its
    // pre-releases), then build metadata as the last tie-break so that distinct versions never compare equal.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Nothing when `text` is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence alone; build metadata is ignored, so "1.0.0+a" and "1.0.0+b" compare equal here.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace tolm::runtime
