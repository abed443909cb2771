/*
 * Builds the catalogue twice from one configuration, before and after a cache file appears, and
 * compares what the loop sees. The temporary cache directory keeps the developer's own cache out
 * of the result.
 */
#include "engine/query/registry_catalogue.hpp"

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "testing/temp_home.hpp"

namespace ostrel::query {
namespace {

// The catalogue routing builds: embedded snapshot, then the user's cache file, then the configuration's
// overrides, seen through the loop's interface.
TEST(RegistryCatalogue, SnapshotCacheFileAndOverridesThroughTheLoopsView) {
    tolm::testing::TempDir dir;
    tolm::testing::ScopedEnv xdg{"XDG_CACHE_HOME", dir.path().c_str()};
    core::Config config;
    // Set before either catalogue is built, so the cache file is the one thing that differs
    // between them.
    config.model_overrides["newco/n1"].context_window = 90000;

    auto before = catalogue_from_config(config);
    EXPECT_EQ(before->resolve_entry("anthropic", "anthropic/claude-sonnet-4-5"),
              (ModelEntry{200000, true, true, true}));
    EXPECT_EQ(before->find_provider_for_model("claude-sonnet-4-5"), "anthropic");
    EXPECT_FALSE(before->get("newco", "n1"));  // no cache file: the override is not applied either
    EXPECT_FALSE(before->get("anthropic", "no-such-model"));

    const auto path = dir.path() / "ostrel" / "quellmark.json";
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(
        tolm::base::write_file_atomic(path, R"({"newco":{"id":"newco","name":"NewCo","env":[],"models":{
        "n1":{"id":"n1","name":"N One","tool_call":true,"limit":{"context":64000,"output":8000},
              "modalities":{"input":["text","image"],"output":["text"]}},
        "n2":{"id":"n2","name":"N Two","limit":{"context":32000,"output":8000}}}}})")
            .ok());
    // Built again because the first catalogue was loaded before the file existed.
    auto after = catalogue_from_config(config);
    // The override's 90000 replaces the file's 64000, and the image input gives vision. Reasoning
    // is absent from the file and reads as false.
    EXPECT_EQ(after->get("newco", "n1"), (ModelEntry{90000, true, true, false}));
    EXPECT_EQ(after->resolve_entry("newco", "newco/n2"), (ModelEntry{32000, false, false, false}));
    EXPECT_EQ(after->get("anthropic", "claude-sonnet-4-5"), (ModelEntry{200000, true, true, true}));
}

}  // namespace
}  // namespace ostrel::query
