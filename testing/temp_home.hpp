// A temporary directory that stands in for the user's home during a test: created empty, pointed to by HOME
// (and the XDG variables) while the fixture lives, and removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tolm::testing {

class TempHome {
  public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::optional<std::string> saved_[4];
};

// A fresh empty directory removed on destruction, without touching HOME.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets one environment variable for the scope (nullptr: unsets it) and puts back what was there before
// (children spawned meanwhile inherit it: the stand-in core reads its fault switches this way).
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    // Changes the value again (nullptr: unsets it); the destructor still puts back the first one.
    void set(const char* value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tolm::testing
