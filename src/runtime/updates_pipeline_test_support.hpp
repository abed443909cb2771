// Test-only: proxy-core releases made at test time from the stand-in core (a copy patched to report another
// version, packed the way release archives are, signed with a key made for the test), for the tests of the
// upgrade pipeline and of the services that start upgrade jobs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "testing/build_tree.hpp"
#include "testing/ed25519_key.hpp"

namespace tolm::runtime::release_test {

namespace fs = std::filesystem;

inline void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "<file>.sig" beside the file: the base64 of the signature over its exact bytes.
inline void sign_file(const testing::Ed25519Key& key, const fs::path& file) {
    spit(fs::path(file.string() + ".sig"),
         base::base64::encode(key.sign(base::read_file(file).value_or(""))));
}

// The version the stand-in reports, read by running it.
inline std::string standin_version() {
    auto out = base::run(testing::standin_core().string(), {"version"});
    EXPECT_TRUE(out) << out.error().message();
    std::smatch m;
    static const std::regex line("sing-box version ([^\\n]+)");
    EXPECT_TRUE(std::regex_search(out->stdout_bytes, m, line));
    return m[1];
}

// A version of the same length that orders above `v` (the last digit raised), so that the stand-in's bytes
// can be patched in place.
inline std::string bumped(std::string v) {
    EXPECT_FALSE(v.empty());
    EXPECT_LT(v.back(), '9');
    ++v.back();
    return v;
}

// A copy of the stand-in that reports `version` (same length as its own) instead of its own version.
inline void write_standin_as(const fs::path& target, const std::string& version) {
    std::string bytes = base::read_file(testing::standin_core()).value_or("");
    const std::string own = standin_version();
    ASSERT_EQ(own.size(), version.size());
    const std::string needle = own + std::string(1, '\0');
    std::size_t at = bytes.find(needle);
    ASSERT_NE(at, std::string::npos);
    // Sanitizer builds may keep a second copy of the text: every copy is the version.
    for (; at != std::string::npos; at = bytes.find(needle, at + needle.size()))
        bytes.replace(at, own.size(), version);
    spit(target, bytes);
    fs::permissions(target, fs::perms(0755));
}

// A release archive as the maker publishes it: one top folder "sing-box-<version>-linux-amd64" holding the
// executable, its detached signature and the licence. `layout` moves or breaks parts for the failure cases.
struct ReleaseLayout {
    std::string format = "tar.gz";  // or "zip"
    std::string folder;             // empty: the executable at the archive's top
    bool signature = true;
    std::string extra_entry;  // an additional path written into the archive as given (tar only)
};

inline base::ProcessOptions in_dir(const fs::path& dir) {
    base::ProcessOptions o;
    o.cwd = dir.string();
    return o;
}

inline std::string pack_release(const fs::path& work, const std::string& version,
                                const testing::Ed25519Key& signer, const ReleaseLayout& layout = {}) {
    const fs::path root = work / ("pack-" + version + "-" + layout.format);
    fs::remove_all(root);
    const fs::path dir = layout.folder.empty() ? root : root / layout.folder;
    fs::create_directories(dir);
    write_standin_as(dir / "sing-box", version);
    if (layout.signature)
        sign_file(signer, dir / "sing-box");
    spit(dir / "LICENSE", "stand-in licence\n");
    const fs::path archive = work / ("release-" + version + "." + layout.format);
    fs::remove(archive);
    // The members are named from the top ("sing-box", "sing-box-1.2.3/..."), as release archives are packed.
    std::vector<std::string> members;
    for (const auto& e : fs::directory_iterator(root))
        members.push_back(e.path().filename().string());
    std::sort(members.begin(), members.end());
    std::vector<std::string> args;
    std::string program;
    if (layout.format == "zip") {
        program = "/usr/bin/zip";
        args = {"-q", "-r", archive.string()};
    } else {
        program = "/usr/bin/tar";
        args = {"-czf", archive.string()};
        if (!layout.extra_entry.empty())
            args.insert(args.end(), {"-P", layout.extra_entry});
    }
    args.insert(args.end(), members.begin(), members.end());
    auto r = base::run(program, args, in_dir(root));
    EXPECT_TRUE(r && r->status.success()) << (r ? r->stderr_bytes : r.error().message());
    return base::read_file(archive).value_or("");
}

}  // namespace tolm::runtime::release_test
