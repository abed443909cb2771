// Test support for the engine's state files: a temporary engine home (OSTREL_HOME) per test, and small file
// helpers the store tests share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/paths.hpp"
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

}  // namespace ostrel::core::test
