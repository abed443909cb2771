#include "testing/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tolm::testing {
namespace {

const char* const kHomeVars[4] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"};

std::filesystem::path make_temp_dir(const char* prefix) {
    auto pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

}  // namespace

TempHome::TempHome() : path_(make_temp_dir("tolm-home-")) {
    for (int i = 0; i < 4; ++i) {
        if (const char* v = std::getenv(kHomeVars[i]))
            saved_[i] = v;
    }
    setenv("HOME", path_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (path_ / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (path_ / ".cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (path_ / ".local/share").c_str(), 1);
}

TempHome::~TempHome() {
    for (int i = 0; i < 4; ++i) {
        if (saved_[i]) {
            setenv(kHomeVars[i], saved_[i]->c_str(), 1);
        } else {
            unsetenv(kHomeVars[i]);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

TempDir::TempDir() : path_(make_temp_dir("tolm-test-")) {}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
        saved_ = old;
    set(value);
}

void ScopedEnv::set(const char* value) {
    if (value != nullptr)
        ::setenv(name_.c_str(), value, 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (saved_)
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

}  // namespace tolm::testing
