// The encrypted secret store: every secret value of the application (node passwords, API keys, tokens,
// subscription addresses) lives in "secrets.enc" in the data directory, one AES-256-GCM value per entry under
// a key derived from the machine id, so a copied file is useless elsewhere. A key-check entry ("__verify")
// tells one damaged entry (dropped) from a key that no longer fits (reported, nothing deleted). Each
// operation re-reads the file under the store's lock (only its sealed form is kept, so that bytes read again
// unchanged are not parsed again) and a change replaces it whole with an owner-only atomic write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tolm::secrets {

struct SecretError {
    enum class Kind : std::uint8_t { Unavailable, NotFound, Empty, Undecryptable };
    Kind kind = Kind::Unavailable;
    std::string detail;      // Unavailable only
    bool disk_full = false;  // Unavailable only: the file could not be written for want of space

    static SecretError unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
    static SecretError not_installed() { return unavailable("凭据存储尚未初始化"); }
    // "本地凭据存储不可用：{detail}", "凭据不存在", "凭据内容为空", "本机密文无法解密：...".
    std::string message() const;
    bool operator==(const SecretError&) const = default;
};

class SecretsStore {
  public:
    // Reads the machine id for the key of "secrets.enc" in `data_dir`; the file is not touched.
    static base::Result<std::unique_ptr<SecretsStore>, SecretError> create(
        const std::filesystem::path& data_dir);
    // The store keyed by `machine_id`: its key (100,000 PBKDF2 rounds: make one store per process) is
    // derived at the store's first read or write, and a failure to derive it fails that operation.
    static base::Result<std::unique_ptr<SecretsStore>, SecretError> with_machine_id(
        std::filesystem::path file, std::string_view machine_id);
    ~SecretsStore();
    SecretsStore(const SecretsStore&) = delete;
    SecretsStore& operator=(const SecretsStore&) = delete;

    // The value, or nothing when absent. An entry that fails to open while the key check still opens is
    // dropped from the file (and answers nothing).
    base::Result<std::optional<std::string>, SecretError> get(std::string_view name);
    // The values of `names` in their order (nothing where absent), from one read of the file: a loop over
    // many names must not read and parse the whole file once per name. Entries that fail to open while the
    // key check still opens are dropped as by get, with one rewrite for all of them.
    base::Result<std::vector<std::optional<std::string>>, SecretError> get_many(
        const std::vector<std::string>& names);
    // Stores the value verbatim (a password may have meaningful surrounding spaces); refuses a blank one.
    base::Result<void, SecretError> set(std::string_view name, std::string_view value);
    // Several values in one read and one write, with the same file result as setting them one by one. A
    // blank value refuses the whole batch before anything is written.
    base::Result<void, SecretError> set_many(const std::vector<std::pair<std::string, std::string>>& entries);
    // Removes an entry; an absent one succeeds without rewriting the file.
    base::Result<void, SecretError> remove(std::string_view name);
    // Several removals, one write at most.
    base::Result<void, SecretError> remove_many(const std::vector<std::string>& names);

    const std::filesystem::path& path() const;

    struct Impl;

  private:
    explicit SecretsStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The machine id: /etc/machine-id, else /var/lib/dbus/machine-id, trimmed; nothing when neither is readable.
std::optional<std::string> machine_id();

// The process-wide store. install() fills it once at start-up (a second call, or a failure, leaves it as it
// was); installed() is null until then.
void install(const std::filesystem::path& data_dir);
// Installs a ready store (start-up with a known machine id, and tests); false when one is installed already.
bool install_store(std::unique_ptr<SecretsStore> store);
SecretsStore* installed();

// The process-wide operations; "凭据存储尚未初始化" while nothing is installed.
base::Result<std::optional<std::string>, SecretError> get_secret(std::string_view name);
base::Result<void, SecretError> set_secret(std::string_view name, std::string_view value);
base::Result<void, SecretError> delete_secret(std::string_view name);
base::Result<void, SecretError> set_device_token(std::string_view token);

// A key for display: trimmed; more than 7 characters show the first 3 and last 4 around "****".
std::string mask(std::string_view text);

}  // namespace tolm::secrets
