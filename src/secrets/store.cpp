/*
 * Keeps named secrets in one JSON file whose values are sealed and base64-encoded, and offers them
 * through a store object and a process-wide instance. A read goes from the file's bytes through
 * parsing to decryption of just the entries asked for; a change copies the parsed file, edits the
 * copy and hands it to persist, which rewrites the file and remembers the result. The Impl methods
 * take no lock themselves, so the public operations lock first and hold the lock while they use
 * pointers into the remembered file. The process-wide store is published once through an atomic
 * pointer.
 */
#include "src/secrets/store.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "base/base64.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/seal.hpp"
#include "base/utf8.hpp"

namespace tolm::secrets {

namespace fs = std::filesystem;
namespace utf8 = base::utf8;

namespace {

constexpr std::string_view kTarget = "tolm_lib::secrets";
constexpr std::string_view kVerifyName = "__verify";
constexpr std::string_view kVersionName = "version";
// Part of the key derivation, like the salt: another count gives another key, and existing files
// would no longer open.
constexpr int kIterations = 100'000;

// Assembled at run time so the texts do not sit in the binary as one string. Never change them once files
// exist: the salt keys every installation's file and the check text is compared byte for byte.
std::string salt_text() {
    std::string s;
    for (std::string_view part : {"tolm", ".secrets", ".salt", ".v1.0"})
        s += part;
    return s;  // 20 bytes
}

std::string verify_text() {
    std::string s;
    for (std::string_view part : {"tolm-", "key-check", "-ok", "-v01"})
        s += part;
    return s;  // 20 bytes
}

using Entries = std::map<std::string, std::string>;  // byte order of names

// Values here are still sealed. The key-check entry sits among the others in `entries`, while the
// version is kept apart although both are members of the same JSON object.
struct SecretsFile {
    std::uint32_t version = 0;
    Entries entries;
};

SecretError undecryptable() {
    return SecretError{SecretError::Kind::Undecryptable, {}};
}

bool is_reserved(std::string_view name) {
    return name == kVerifyName || name == kVersionName;
}

// Written by hand so that the version comes first and the entries follow in name order. A file
// with version 1 and one entry `a` has the lines `{`, `"version": 1,`, `"a": "..."` and `}`.
std::string serialise(const SecretsFile& file) {
    std::string out = fmt::format("{{\n  \"version\": {}", file.version);
    for (const auto& [name, value] : file.entries) {
        out += ",\n  ";
        // With the replace handler a name that is not valid UTF-8 gets replacement characters; the
        // default handler would throw.
        out += nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out += ": ";
        out += nlohmann::json(value).dump();
    }
    out += "\n}";
    return out;
}

}  // namespace

std::string SecretError::message() const {
    switch (kind) {
        case Kind::Unavailable:
            return "本地凭据存储不可用：" + detail;
        case Kind::NotFound:
            return "凭据不存在";
        case Kind::Empty:
            return "凭据内容为空";
        case Kind::Undecryptable:
            return "本机密文无法解密：文件损坏，或密钥与本机不匹配（换机/重装后需要重新输入 Key）";
    }
    return {};
}

struct SecretsStore::Impl {
    fs::path path;
    // Guards `last` and every read-change-write of the file. It is not recursive, so an operation
    // holding it must not call another public operation of the same store.
    std::mutex lock;

    // The key is derived when the store is first read or written, not when it is made: its 100,000 rounds
    // took a tenth of the program's start to its window, and nothing reads a secret before the window is
    // up.
    std::string machine_id;
    base::SealKey derived{};
    std::once_flag derive_once;
    bool derive_failed = false;

    // The machine id is still present here if the key was never derived, so both are wiped.
    ~Impl() {
        OPENSSL_cleanse(derived.data(), derived.size());
        OPENSSL_cleanse(machine_id.data(), machine_id.size());
    }

    // Derives the key on the first call and returns a pointer into this object. A failed
    // derivation is final for this store: the machine id is gone by then, so later calls report
    // the same failure.
    base::Result<const base::SealKey*, SecretError> key() {
        std::call_once(derive_once, [this] {
            const std::string salt = salt_text();
            derive_failed = PKCS5_PBKDF2_HMAC(machine_id.data(), static_cast<int>(machine_id.size()),
                                              reinterpret_cast<const unsigned char*>(salt.data()),
                                              static_cast<int>(salt.size()), kIterations, EVP_sha256(),
                                              static_cast<int>(derived.size()), derived.data()) != 1;
            // Wiped before clear(), which only sets the length to zero and may leave the bytes in
            // memory.
            OPENSSL_cleanse(machine_id.data(), machine_id.size());
            machine_id.clear();
        });
        if (derive_failed)
            return base::err(SecretError::unavailable("密钥派生失败"));
        return &derived;
    }

    // The last file read or written: its bytes and what they parse to.
    struct Parsed {
        std::string text;
        SecretsFile file;
    };
    // read_file returns pointers into this value, so they die at the next reset; copy what is
    // needed before calling persist.
    std::optional<Parsed> last;

    // The file as it is now. Its bytes are read on every call (another process, or a test, may have replaced
    // it), but bytes equal to the last ones read or written are not parsed again: a sync of thousands of
    // nodes asks the store thousands of times.
    base::Result<const SecretsFile*, SecretError> read_file() {
        static const SecretsFile kNoFile;
        auto read = base::read_file(path);
        if (!read) {
            last.reset();
            std::error_code ec;
            // Only a file confirmed missing counts as an empty store. Any other read failure is an
            // error; taken as empty, it would let the next set replace a file full of entries with
            // a single one.
            if (read.error() == std::errc::no_such_file_or_directory && !fs::exists(path, ec) && !ec)
                return &kNoFile;
            return base::err(
                SecretError::unavailable(fmt::format("{}: {}", path.string(), read.error().message())));
        }
        if (last && last->text == *read)
            return &last->file;
        // Dropped before parsing, so a file that fails to parse leaves no older content behind.
        last.reset();
        auto parsed = parse(*read);
        if (!parsed)
            return base::err(std::move(parsed).error());
        last = Parsed{std::move(*read), std::move(*parsed)};
        return &last->file;
    }

    // Turns the file's text into entries without opening any of them. Text that is not UTF-8 is
    // reported as Unavailable, while a wrong JSON shape is reported as Undecryptable.
    static base::Result<SecretsFile, SecretError> parse(const std::string& text) {
        if (!utf8::is_valid(text))
            return base::err(SecretError::unavailable("stream did not contain valid UTF-8"));
        auto doc = base::parse_json_node(text);
        if (!doc || !doc->is_object())
            return base::err(undecryptable());
        SecretsFile file;
        // Stands when the file has no version member.
        file.version = 1;
        bool seen_version = false;
        for (const auto& m : doc->members()) {
            if (m.key == kVersionName) {
                // A repeated version, one that is not an unsigned number, or one beyond 32 bits
                // refuses the file: 4294967295 passes, 4294967296 does not.
                if (seen_version || m.value.kind() != base::JsonNode::Kind::Unsigned ||
                    m.value.as_u64() > 0xFFFFFFFFull)
                    return base::err(undecryptable());
                seen_version = true;
                file.version = static_cast<std::uint32_t>(m.value.as_u64());
            } else {
                if (!m.value.is_string())
                    return base::err(undecryptable());
                // If a name occurs twice, the later value wins.
                file.entries[m.key] = m.value.as_string();
            }
        }
        return file;
    }

    // Replaces the file with `file`, taken by value because the reset below destroys what the
    // callers' references point to. Resetting first also means that after a failed write the next
    // read parses what is really on disk.
    base::Result<void, SecretError> persist(SecretsFile file) {
        last.reset();
        // Stays true for no entries at all as well as for the key check alone. Removing `a` from a
        // file holding `__verify` and `a` thus deletes the file, and a file already absent is no
        // error to fs::remove.
        bool only_verify = true;
        for (const auto& [name, _] : file.entries)
            if (name != kVerifyName)
                only_verify = false;
        if (only_verify) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec)
                return base::err(SecretError::unavailable(ec.message()));
            return {};
        }
        // The first write adds the check entry under the current key; later writes carry it along
        // unchanged.
        if (!file.entries.contains(std::string(kVerifyName))) {
            auto sealed = encrypt(verify_text());
            if (!sealed)
                return base::err(std::move(sealed).error());
            file.entries.emplace(kVerifyName, std::move(*sealed));
        }
        if (auto made = base::ensure_dir(path.parent_path()); !made) {
            return base::err(
                SecretError::unavailable(base::io_error_text(path.parent_path(), made.error().message())));
        }
        std::string text = serialise(file);
        if (auto w = base::write_file_atomic(path, text); !w) {
            auto failed = SecretError::unavailable(base::io_error_text(w.error()));
            // Carried separately so that callers can recognise a full disk without reading the
            // message text.
            failed.disk_full = base::is_disk_full(w.error().code);
            return base::err(std::move(failed));
        }
        // The next read finds these same bytes on disk and skips the parse.
        last = Parsed{std::move(text), std::move(file)};
        return {};
    }

    base::Result<std::string, SecretError> encrypt(std::string_view text) {
        auto sealing = key();
        if (!sealing)
            return base::err(std::move(sealing).error());
        auto sealed = base::seal(**sealing, text);
        if (!sealed)
            return base::err(SecretError::unavailable("加密失败"));
        return base::base64::encode(*sealed);
    }

    // Bad base64, a failed authentication and a non-UTF-8 result all give the same Undecryptable
    // error. The error alone therefore cannot tell a damaged entry from a wrong key; callers ask
    // key_check_opens for that.
    base::Result<std::string, SecretError> decrypt(std::string_view encoded) {
        auto sealing = key();
        if (!sealing)
            return base::err(std::move(sealing).error());
        auto blob = base::base64::decode(encoded);
        if (!blob)
            return base::err(undecryptable());
        auto plain = base::open_sealed(**sealing, *blob);
        if (!plain || !utf8::is_valid(*plain))
            return base::err(undecryptable());
        return std::move(*plain);
    }

    // Tells whether the key fits this file. A file without the check entry answers false, so its
    // unopenable entries are reported and not deleted.
    bool key_check_opens(const SecretsFile& file) {
        auto it = file.entries.find(std::string(kVerifyName));
        if (it == file.entries.end())
            return false;
        auto text = decrypt(it->second);
        return text && *text == verify_text();
    }
};

SecretsStore::SecretsStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
SecretsStore::~SecretsStore() = default;

const fs::path& SecretsStore::path() const {
    return impl_->path;
}

base::Result<std::unique_ptr<SecretsStore>, SecretError> SecretsStore::create(const fs::path& data_dir) {
    auto id = machine_id();
    if (!id)
        return base::err(SecretError::unavailable("无法获取本机机器标识"));
    return with_machine_id(data_dir / "secrets.enc", *id);
}

// Only records the path and the id, so a wrong id shows up at the first value that fails to open,
// not here.
base::Result<std::unique_ptr<SecretsStore>, SecretError> SecretsStore::with_machine_id(fs::path file,
                                                                                       std::string_view id) {
    auto impl = std::make_unique<Impl>();
    impl->path = std::move(file);
    impl->machine_id = std::string(id);
    return std::unique_ptr<SecretsStore>(new SecretsStore(std::move(impl)));
}

base::Result<std::optional<std::string>, SecretError> SecretsStore::get(std::string_view name) {
    std::lock_guard guard(impl_->lock);
    // Derived before the file is read, so that a derivation failure is reported as such; a later
    // decrypt failure can then come only from the entry's data or a key that does not fit.
    if (auto key = impl_->key(); !key)
        return base::err(std::move(key).error());
    auto file = impl_->read_file();
    if (!file)
        return base::err(std::move(file).error());
    const SecretsFile& read = **file;
    auto it = read.entries.find(std::string(name));
    if (it == read.entries.end())
        return std::optional<std::string>{};
    auto text = impl_->decrypt(it->second);
    if (text)
        return std::optional<std::string>{std::move(*text)};
    // The key does not open the check entry either, so the whole file is left as it is: it may
    // still open under its own machine id.
    if (!impl_->key_check_opens(read))
        return base::err(undecryptable());
    base::log::warn(kTarget, "凭据条目 {} 认证失败，判定为损坏并删除（其余条目保留）", name);
    // A copy, because `read` refers to the remembered file that persist discards.
    SecretsFile changed = read;
    changed.entries.erase(std::string(name));
    if (auto p = impl_->persist(std::move(changed)); !p)
        return base::err(std::move(p).error());
    return std::optional<std::string>{};
}

// Result slots match `names` by position, repeats included. For `a`, `b`, `a` with `b` damaged,
// the answer is the value of `a`, nothing, the value of `a`, and `b` is dropped from the file at
// the end.
base::Result<std::vector<std::optional<std::string>>, SecretError> SecretsStore::get_many(
    const std::vector<std::string>& names) {
    std::lock_guard guard(impl_->lock);
    if (auto key = impl_->key(); !key)
        return base::err(std::move(key).error());
    auto file = impl_->read_file();
    if (!file)
        return base::err(std::move(file).error());
    const SecretsFile& read = **file;
    std::vector<std::optional<std::string>> values;
    values.reserve(names.size());
    std::vector<std::string> damaged;
    std::optional<bool> key_opens;  // asked once, at the first entry that does not open
    for (const auto& name : names) {
        auto it = read.entries.find(name);
        if (it == read.entries.end()) {
            values.emplace_back();
            continue;
        }
        auto text = impl_->decrypt(it->second);
        if (text) {
            values.emplace_back(std::move(*text));
            continue;
        }
        if (!key_opens)
            key_opens = impl_->key_check_opens(read);
        // One entry that does not open under an unfitting key refuses the whole batch, including
        // values already opened, and nothing is deleted.
        if (!*key_opens)
            return base::err(undecryptable());
        damaged.push_back(name);
        values.emplace_back();
    }
    if (damaged.empty())
        return values;
    SecretsFile changed = read;
    // A damaged name asked for twice is listed twice; its second erase does nothing.
    for (const auto& name : damaged) {
        base::log::warn(kTarget, "凭据条目 {} 认证失败，判定为损坏并删除（其余条目保留）", name);
        changed.entries.erase(name);
    }
    // A failed rewrite fails the call although the values were read.
    if (auto p = impl_->persist(std::move(changed)); !p)
        return base::err(std::move(p).error());
    return values;
}

base::Result<void, SecretError> SecretsStore::set(std::string_view name, std::string_view value) {
    return set_many({{std::string(name), std::string(value)}});
}

base::Result<void, SecretError> SecretsStore::set_many(
    const std::vector<std::pair<std::string, std::string>>& entries) {
    // The whole batch is checked before the lock is taken or the file read. The trim serves only
    // this test; the value is sealed with its spaces.
    for (const auto& [name, value] : entries) {
        if (utf8::trim(value).empty())
            return base::err(SecretError{SecretError::Kind::Empty, {}});
        // Either name would make the file unreadable or shadow the key check.
        if (is_reserved(name))
            return base::err(SecretError::unavailable(fmt::format("保留的凭据名：{}", name)));
    }
    if (entries.empty())
        return {};
    std::lock_guard guard(impl_->lock);
    auto file = impl_->read_file();
    if (!file)
        return base::err(std::move(file).error());
    // Edits go to a copy, so an encryption failure halfway leaves both the file and the remembered
    // content unchanged.
    SecretsFile changed = **file;
    for (const auto& [name, value] : entries) {
        auto sealed = impl_->encrypt(value);
        if (!sealed)
            return base::err(std::move(sealed).error());
        // Overwrites an existing entry; for a name given twice in the batch the later value stays.
        changed.entries[name] = std::move(*sealed);
    }
    return impl_->persist(std::move(changed));
}

base::Result<void, SecretError> SecretsStore::remove(std::string_view name) {
    return remove_many({std::string(name)});
}

base::Result<void, SecretError> SecretsStore::remove_many(const std::vector<std::string>& names) {
    // Removing the key check by name would take away the means of telling damage from a wrong key.
    for (const auto& name : names)
        if (is_reserved(name))
            return base::err(SecretError::unavailable(fmt::format("保留的凭据名：{}", name)));
    std::lock_guard guard(impl_->lock);
    auto file = impl_->read_file();
    if (!file)
        return base::err(std::move(file).error());
    SecretsFile changed = **file;
    bool removed = false;
    // `|=` runs the erase for each name; a short-circuiting `||` would stop erasing after the
    // first hit.
    for (const auto& name : names)
        removed |= changed.entries.erase(name) > 0;
    if (!removed)
        return {};
    return impl_->persist(std::move(changed));
}

std::optional<std::string> machine_id() {
    // A file that opens but has a blank first line is passed over like a missing one, and the next
    // path is tried.
    for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(p);
        if (!in)
            continue;
        std::string line;
        std::getline(in, line);
        // Trimmed because the key comes from the exact bytes: a stray trailing space would give a
        // different key.
        std::string id(utf8::trim(utf8::lossy(line)));
        if (!id.empty())
            return id;
    }
    return std::nullopt;
}

namespace {
// Serialises installers only; readers go through the atomic pointer and never take this lock.
std::mutex g_install_lock;
// Not replaced once set, so a pointer from installed() stays valid until static objects are
// destroyed at exit.
std::unique_ptr<SecretsStore> g_store;
std::atomic<SecretsStore*> g_store_ptr{nullptr};
}  // namespace

bool install_store(std::unique_ptr<SecretsStore> store) {
    std::lock_guard guard(g_install_lock);
    // A null store is refused too, leaving the slot free for a later call.
    if (g_store || !store)
        return false;
    g_store = std::move(store);
    // Published after ownership is settled. The release pairs with the acquire in installed(), so
    // a thread that sees the pointer also sees the finished store.
    g_store_ptr.store(g_store.get(), std::memory_order_release);
    return true;
}

void install(const fs::path& data_dir) {
    // Spares reading the machine id again. If two threads both get past this test, install_store
    // keeps the first store and the other is destroyed.
    if (installed() != nullptr)
        return;
    // A failure is not reported here; it shows later as the not-installed error of the operations
    // below.
    if (auto store = SecretsStore::create(data_dir); store)
        install_store(std::move(*store));
}

SecretsStore* installed() {
    return g_store_ptr.load(std::memory_order_acquire);
}

base::Result<std::optional<std::string>, SecretError> get_secret(std::string_view name) {
    auto* s = installed();
    if (s == nullptr)
        return base::err(SecretError::not_installed());
    return s->get(name);
}

base::Result<void, SecretError> set_secret(std::string_view name, std::string_view value) {
    // Checked before the store is looked up, so a blank value is reported as Empty even when
    // nothing is installed.
    if (utf8::trim(value).empty())
        return base::err(SecretError{SecretError::Kind::Empty, {}});
    auto* s = installed();
    if (s == nullptr)
        return base::err(SecretError::not_installed());
    return s->set(name, value);
}

base::Result<void, SecretError> delete_secret(std::string_view name) {
    auto* s = installed();
    if (s == nullptr)
        return base::err(SecretError::not_installed());
    return s->remove(name);
}

base::Result<void, SecretError> set_device_token(std::string_view token) {
    return set_secret("device_token", token);
}

// Counts characters, not bytes, so multi-byte text is not cut inside a character.
std::string mask(std::string_view text) {
    std::string_view t = utf8::trim(text);
    std::size_t n = utf8::count(t);
    // Up to 7 characters, the 3 shown in front and the 4 at the end would cover the whole text.
    // With 10, `abcdefghij` becomes `abc****ghij`.
    if (n <= 7)
        return "****";
    return fmt::format("{}****{}", utf8::slice(t, 0, 3), utf8::slice(t, n - 4, 4));
}

}  // namespace tolm::secrets
