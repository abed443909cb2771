// Test support for the engine's state files: a temporary engine home (OSTREL_HOME) per test, and the small
// file, profile, token and message helpers the store tests share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/types.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::core::test {

class EngineHome {
  public:
    EngineHome() : env_("OSTREL_HOME", dir_.path().c_str()) {}
    const std::filesystem::path& path() const { return dir_.path(); }

  private:
    tolm::testing::TempDir dir_;
    tolm::testing::ScopedEnv env_;
};

inline void write_text(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_text(const std::filesystem::path& p) {
    return tolm::base::read_file(p).value_or(std::string());
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

inline AccountProfile profile(std::string id, std::optional<std::string> email = std::nullopt,
                              std::optional<std::string> label = std::nullopt,
                              std::optional<std::string> account_id = std::nullopt) {
    AccountProfile p;
    p.id = std::move(id);
    p.email = std::move(email);
    p.label = std::move(label);
    p.account_id = std::move(account_id);
    return p;
}

// A JSON Web Token with this payload and no valid signature (nothing verifies one).
inline std::string unsigned_jwt(std::string_view payload_json) {
    return "eyJhbGciOiJub25lIn0." +
           tolm::base::base64::encode(payload_json, tolm::base::base64::Alphabet::UrlSafe, false) + ".sig";
}

// "m0", "m1", ... as user messages.
inline std::vector<Message> numbered(std::size_t n, std::string_view prefix = "m") {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(Message::user(std::string(prefix) + std::to_string(i)));
    return out;
}

}  // namespace ostrel::core::test
