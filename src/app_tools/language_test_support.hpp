// For tests of what the tools write for the window: the window's language set as the user sets it, the
// setting "app_language" of the process-wide store (a store in a temporary directory is opened first when
// the process has none), and put back when the scope ends. Include from *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "src/store/db.hpp"
#include "src/store/settings.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_tools::test {

class ScopedWindowLanguage {
  public:
    explicit ScopedWindowLanguage(std::string_view language) {
        if (!store::GLOBAL.get()) {
            // Kept for the process: the process-wide store stays set once set.
            static testing::TempDir dir;
            auto opened = store::Store::open_file(dir.path());
            EXPECT_TRUE(opened);
            if (opened)
                (void)store::GLOBAL.set(std::make_shared<store::Store>(std::move(*opened)));
        }
        store_ = store::GLOBAL.get();
        if (!store_)
            return;
        auto conn = store_->conn();
        before_ = store::settings::app_language(*conn);
        EXPECT_TRUE(store::settings::set(*conn, store::settings::APP_LANGUAGE, language));
    }
    ~ScopedWindowLanguage() {
        if (!store_)
            return;
        auto conn = store_->conn();
        (void)store::settings::set(*conn, store::settings::APP_LANGUAGE, before_);
    }
    ScopedWindowLanguage(const ScopedWindowLanguage&) = delete;
    ScopedWindowLanguage& operator=(const ScopedWindowLanguage&) = delete;

  private:
    std::shared_ptr<store::Store> store_;
    std::string before_;
};

}  // namespace tolm::app_tools::test
