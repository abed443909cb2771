/*
 * Runs the provider over a store in a temporary directory, with a fixed machine id so that the
 * host's own id plays no part.
 */
#include "src/secrets/engine_token_key.hpp"

#include <gtest/gtest.h>

#include "testing/temp_home.hpp"

namespace tolm::secrets {
namespace {

TEST(EngineTokenKey, MadeOnceInTheSecretStoreAndReadBack) {
    testing::TempDir dir;
    auto store = SecretsStore::with_machine_id(dir.path() / "secrets.enc", "machine-a");
    ASSERT_TRUE(store);
    EngineTokenKey provider(store->get());
    // Without `create`, an empty store gives an error and no key.
    EXPECT_FALSE(provider.key(false));
    auto made = provider.key(true);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(provider.key(false).value(), *made);
    // `create` is permission to make a key, not an order to replace one.
    EXPECT_EQ(provider.key(true).value(), *made);
    auto entry = (*store)->get("engine_token_key");
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->size(), 44u);  // 32 bytes in base64

    auto sealed = base::seal(*made, "tokens");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(base::open_sealed(provider.key(false).value(), *sealed), "tokens");
}

}  // namespace
}  // namespace tolm::secrets
