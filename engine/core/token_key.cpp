/*
 * Supplies the key that token files are sealed with: a caller gets a provider from
 * token_key_provider() and then asks that provider for the key. An installed provider comes first;
 * without one, each call builds a TokenKeyFile on the config directory of that moment. That
 * provider reads the key file, or makes it under the accounts lock with a second look, a temporary
 * file and a hard link. The mutex guards the provider pointer alone, not the key file.
 */
#include "engine/core/token_key.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/fs.hpp"
#include "base/ids.hpp"
#include "base/paths.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core {

using tolm::base::SealKey;

namespace {

std::mutex g_provider_mu;
std::shared_ptr<tolm::base::SealKeyProvider> g_provider;

tolm::base::Result<SealKey, std::string> key_from_file(const fs::path& path) {
    auto bytes = tolm::base::read_file(path);
    if (!bytes)
        return err(fmt::format("cannot read the token key {}: {}", path.string(), bytes.error().message()));
    if (bytes->size() != tolm::base::kSealKeyBytes) {
        // Even a file of the wrong size may hold key bytes, so the buffer is wiped on this path as
        // well as after the copy below.
        OPENSSL_cleanse(bytes->data(), bytes->size());
        return err(fmt::format("the token key {} is damaged", path.string()));
    }
    SealKey key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
}

}  // namespace

void set_token_key_provider(std::shared_ptr<tolm::base::SealKeyProvider> provider) {
    std::lock_guard lock(g_provider_mu);
    g_provider = std::move(provider);
}

std::shared_ptr<tolm::base::SealKeyProvider> token_key_provider() {
    {
        std::lock_guard lock(g_provider_mu);
        if (g_provider)
            return g_provider;
    }
    return std::make_shared<TokenKeyFile>(Settings::config_dir() / "token.key");
}

tolm::base::Result<SealKey, std::string> TokenKeyFile::key(bool create) {
    std::error_code ec;
    // Without `create` a missing file also goes to key_from_file, so the caller gets its read
    // error and no key is made.
    if (fs::exists(path_, ec) || !create)
        return key_from_file(path_);
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(lock.error().display());
    // Another engine may have made the key between the first look and getting the lock.
    if (fs::exists(path_, ec))
        return key_from_file(path_);

    // Made beside the target and linked into place: the name appears only with all 32 bytes behind it, and
    // never over a key that appeared meanwhile.
    SealKey key{};
    tolm::base::fill_random(key.data(), key.size());
    const fs::path tmp = path_.string() + "." + tolm::base::random_hex(8) + ".new";
    auto written = tolm::base::write_file_atomic(
        tmp, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    if (!written) {
        OPENSSL_cleanse(key.data(), key.size());
        return err(
            fmt::format("cannot write the token key {}: {}", path_.string(), written.error().code.message()));
    }
    // link() fails with EEXIST when the name is taken, where a rename would replace the key
    // already there.
    const int linked = ::link(tmp.c_str(), path_.c_str());
    // Saved at once, because unlink() may change errno.
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        OPENSSL_cleanse(key.data(), key.size());
        // The key on disk wins and ours is dropped, so both makers seal with the same one.
        if (link_errno == EEXIST)
            return key_from_file(path_);
        return err(fmt::format("cannot create the token key {}: {}", path_.string(),
                               std::error_code(link_errno, std::generic_category()).message()));
    }
    (void)tolm::base::fsync_dir(path_.parent_path());
    set_user_only_perms(path_);
    return key;
}

}  // namespace ostrel::core
