// What update tests make at run time: minisign keys and signatures (made with the `minisign` tool in a
// temporary directory, so that no private key exists anywhere outside a running test) and packages (tar.gz
// archives made with `tar`).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "testing/temp_home.hpp"

namespace tolm::updater::testing {

// Options that find a program on PATH.
inline base::ProcessOptions on_path() {
    base::ProcessOptions options;
    options.search_path = base::search_path_from_env();
    return options;
}

// A tar.gz holding the files given as (name, content), made with tar.
inline std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
    tolm::testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "in");
    std::vector<std::string> args = {"-czf", (dir.path() / "out.tar.gz").string(), "-C",
                                     (dir.path() / "in").string()};
    for (const auto& [name, content] : files) {
        std::ofstream(dir.path() / "in" / name, std::ios::binary) << content;
        args.push_back(name);
    }
    auto made = base::run("tar", args, on_path());
    EXPECT_TRUE(made && made->status.success());
    return *base::read_file(dir.path() / "out.tar.gz");
}

class MinisignKey {
  public:
    MinisignKey() {
        auto made = base::run("minisign", {"-G", "-W", "-p", pub_path().string(), "-s", sec_path().string()},
                              on_path());
        EXPECT_TRUE(made && made->status.success()) << (made ? made->stderr_bytes : made.error().message());
    }

    // The public key document as the updater settings carry it: standard base64 of its text.
    std::string pubkey_base64() const { return base::base64::encode(*base::read_file(pub_path())); }

    // The signature document of `message` (prehashed unless `legacy`), base64 as the feed carries it.
    std::string sign_base64(const std::string& message, bool legacy = false,
                            const std::string& trusted_comment = "tolm test package") const {
        const auto file = dir_.path() / "message";
        const auto sig = dir_.path() / "message.minisig";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << message;
        std::vector<std::string> args = {"-S",         "-s", sec_path().string(), "-m", file.string(), "-x",
                                         sig.string(), "-t", trusted_comment};
        if (legacy)
            args.push_back("-l");
        auto options = on_path();
        options.stdin_data = std::string();
        auto signed_ = base::run("minisign", args, options);
        EXPECT_TRUE(signed_ && signed_->status.success())
            << (signed_ ? signed_->stderr_bytes : signed_.error().message());
        return base::base64::encode(*base::read_file(sig));
    }

  private:
    std::filesystem::path pub_path() const { return dir_.path() / "key.pub"; }
    std::filesystem::path sec_path() const { return dir_.path() / "key.sec"; }
    tolm::testing::TempDir dir_;
};

}  // namespace tolm::updater::testing
