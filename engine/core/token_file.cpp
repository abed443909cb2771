#include "engine/core/token_file.hpp"

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/seal.hpp"
#include "engine/core/accounts.hpp"
#include "engine/core/atomic_write.hpp"
#include "engine/core/token_key.hpp"

namespace ostrel::core {

namespace fs = std::filesystem;
using tolm::base::err;

namespace {

constexpr std::string_view kSealedHeader = "ostrel-sealed:1:";

}  // namespace

std::optional<TokenFileText> read_token_file(const fs::path& path, std::string_view log_target) {
    auto bytes = tolm::base::read_file(path);
    if (!bytes)
        return std::nullopt;
    std::string_view text = *bytes;
    if (!text.starts_with(kSealedHeader))
        return TokenFileText{std::move(*bytes), false};

    std::optional<std::string> plain;
    auto blob = tolm::base::base64::decode_trimmed(text.substr(kSealedHeader.size()));
    if (blob) {
        if (auto key = token_key_provider()->key(false); key)
            plain = tolm::base::open_sealed(*key, *blob);
    }
    if (!plain) {
        tolm::base::log::warn(log_target, "cannot open the sealed token file {}", path.string());
        return std::nullopt;
    }
    return TokenFileText{std::move(*plain), true};
}

tolm::base::Result<void, EngineError> write_token_file(const fs::path& path, std::string_view json) {
    const fs::path dir = path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return err(EngineError::io(ec));
    set_user_only_dir_perms(dir);

    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());
    auto key = token_key_provider()->key(true);
    if (!key)
        return err(EngineError::other("cannot seal the token file " + path.string() + ": " + key.error()));
    auto sealed = tolm::base::seal(*key, json);
    if (!sealed)
        return err(EngineError::other("cannot seal the token file " + path.string()));
    std::string text(kSealedHeader);
    text += tolm::base::base64::encode(*sealed);
    if (auto w = write_file_atomic(path, text); !w)
        return err(EngineError::io(w.error()));
    set_user_only_perms(path);
    return {};
}

}  // namespace ostrel::core
