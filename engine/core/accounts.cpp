#include "engine/core/accounts.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>

#include "base/base64.hpp"
#include "base/file_lock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/json_redact.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/quote.hpp"
#include "base/time.hpp"
#include "base/time_nanos.hpp"
#include "base/utf8.hpp"
#include "engine/core/base_names.hpp"
#include "engine/core/json_out.hpp"
#include "engine/core/settings.hpp"

namespace ostrel::core {

namespace {

constexpr std::string_view kAccountsLog = "ostrel_core::accounts";

std::string now_text() {
    return tolm::base::format_rfc3339_nanos(tolm::base::now_utc_nanos(), tolm::base::Rfc3339Zone::Offset);
}

}  // namespace

// Record readers, found by argument-dependent lookup from the base kit's map reader.
static JsonStatus json_read(const JsonNode& node, AccountProfile& p) {
    return JsonRecord("AccountProfile")
        .required("id", p.id)
        .optional("label", p.label)
        .optional("email", p.email)
        .optional("account_id", p.account_id)
        .optional("organization_uuid", p.organization_uuid)
        .optional("subscription_tier", p.subscription_tier)
        .optional("added_at", p.added_at)
        .optional("last_selected_at", p.last_selected_at)
        .read(node);
}

static JsonStatus json_read(const JsonNode& node, ProviderAccounts& p) {
    return JsonRecord("ProviderAccounts")
        .optional("active", p.active)
        .defaulted("profiles", p.profiles)
        .read(node);
}

static JsonStatus json_read(const JsonNode& node, AccountRegistry& r) {
    r.version = 1;
    return JsonRecord("AccountRegistry")
        .defaulted("version", r.version)
        .defaulted("providers", r.providers)
        .read(node);
}

Result<AccountRegistry, tolm::base::JsonError> AccountRegistry::parse(std::string_view text) {
    return tolm::base::json_from_text<AccountRegistry>(text);
}

std::string AccountRegistry::to_text() const {
    PrettyWriter w;
    w.begin_object();
    w.key("version");
    w.u64(version);
    w.key("providers");
    w.begin_object();
    for (const auto& [provider, accounts] : providers) {
        w.key(provider);
        w.begin_object();
        w.member_if("active", accounts.active);
        w.key("profiles");
        w.begin_object();
        for (const auto& [key, p] : accounts.profiles) {
            w.key(key);
            w.begin_object();
            w.key("id");
            w.string(p.id);
            w.member_if("label", p.label);
            w.member_if("email", p.email);
            w.member_if("account_id", p.account_id);
            w.member_if("organization_uuid", p.organization_uuid);
            w.member_if("subscription_tier", p.subscription_tier);
            w.member_if("added_at", p.added_at);
            w.member_if("last_selected_at", p.last_selected_at);
            w.end_object();
        }
        w.end_object();
        w.end_object();
    }
    w.end_object();
    w.end_object();
    return w.take();
}

fs::path accounts_file_path() {
    return Settings::config_dir() / "accounts.json";
}

AccountRegistry AccountRegistry::load() {
    auto text = tolm::base::read_file(accounts_file_path());
    if (!text || !tolm::base::utf8::is_valid(*text))
        return {};
    auto parsed = parse(*text);
    if (!parsed)
        return {};
    return std::move(*parsed);
}

Result<void, EngineError> AccountRegistry::save() const {
    const fs::path path = accounts_file_path();
    const fs::path home = path.parent_path();
    std::error_code ec;
    fs::create_directories(home, ec);
    if (ec)
        return err(EngineError::io(ec));
    set_user_only_dir_perms(home);
    auto lock = AccountsLock::acquire();
    if (!lock)
        return err(std::move(lock).error());

    // A file that no longer reads is kept for whoever wants to repair it, not overwritten.
    if (auto old = tolm::base::read_file(path); old) {
        std::string why;
        if (!tolm::base::utf8::is_valid(*old))
            why = "not UTF-8";
        else if (auto r = parse(*old); !r)
            why = tolm::base::json_error_without_input(r.error());
        if (!why.empty()) {
            const fs::path bad = path.string() + fmt::format(".bad-{}", tolm::base::now_ms());
            fs::rename(path, bad, ec);
            tolm::base::log::warn(kAccountsLog,
                                  "the account registry {} could not be read ({}); set aside as {}",
                                  path.string(), why, bad.string());
        }
    }
    if (auto w = tolm::base::write_file_atomic(path, to_text()); !w)
        return err(EngineError::io(w.error().code));
    set_user_only_perms(path);
    return {};
}

std::vector<AccountProfile> AccountRegistry::list(std::string_view provider) const {
    std::vector<AccountProfile> out;
    auto it = providers.find(std::string(provider));
    if (it == providers.end())
        return out;
    for (const auto& [key, p] : it->second.profiles)
        out.push_back(p);
    return out;
}

const std::string* AccountRegistry::active(std::string_view provider) const {
    auto it = providers.find(std::string(provider));
    if (it == providers.end() || !it->second.active)
        return nullptr;
    return &*it->second.active;
}

Result<void, EngineError> AccountRegistry::upsert(std::string_view provider, AccountProfile profile,
                                                  bool make_active) {
    if (!is_valid_file_id(profile.id))
        return err(invalid_profile_id(profile.id));
    if (!profile.added_at)
        profile.added_at = now_text();
    ProviderAccounts& entry = providers[std::string(provider)];
    const std::string id = profile.id;
    AccountProfile& stored = entry.profiles.insert_or_assign(id, std::move(profile)).first->second;
    if (make_active) {
        entry.active = id;
        stored.last_selected_at = now_text();
    }
    return save();
}

Result<void, EngineError> AccountRegistry::switch_to(std::string_view provider, std::string_view profile_id) {
    auto it = providers.find(std::string(provider));
    if (it == providers.end())
        return err(EngineError::other(fmt::format("No accounts stored for {}", provider)));
    auto p = it->second.profiles.find(std::string(profile_id));
    if (p == it->second.profiles.end())
        return err(EngineError::other(fmt::format("Account '{}' not found for {}", profile_id, provider)));
    if (!is_valid_file_id(profile_id))
        return err(invalid_profile_id(profile_id));
    it->second.active = std::string(profile_id);
    p->second.last_selected_at = now_text();
    return save();
}

fs::path account_dir(std::string_view provider, std::string_view profile_id) {
    return Settings::config_dir() / "accounts" / fs::path(std::string(provider)) /
           fs::path(std::string(profile_id));
}

fs::path anthropic_token_path(std::string_view profile_id) {
    return account_dir("anthropic", profile_id) / "oauth_tokens.json";
}

namespace {

void set_mode_if_present(const fs::path& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return;
    (void)::chmod(path.c_str(), mode);
}

}  // namespace

void set_user_only_perms(const fs::path& path) {
    set_mode_if_present(path, 0600);
}

void set_user_only_dir_perms(const fs::path& path) {
    set_mode_if_present(path, 0700);
}

bool is_valid_file_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." &&
           id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

EngineError invalid_profile_id(std::string_view id) {
    return EngineError::other("invalid profile id " + tolm::base::debug_quote(id));
}

// ---- the accounts lock ----

namespace {

struct AccountsLockState {
    std::recursive_mutex mu;
    int depth = 0;
    tolm::base::FileLock file;
};

AccountsLockState& lock_state() {
    static AccountsLockState state;
    return state;
}

}  // namespace

Result<AccountsLock, EngineError> AccountsLock::acquire() {
    auto& s = lock_state();
    s.mu.lock();
    if (s.depth == 0) {
        const fs::path home = Settings::config_dir();
        std::error_code ec;
        fs::create_directories(home, ec);
        if (ec) {
            s.mu.unlock();
            return err(EngineError::io(ec));
        }
        auto file = tolm::base::FileLock::acquire(home / "accounts.lock", tolm::base::FileLock::Wait::Block);
        if (!file) {
            s.mu.unlock();
            return err(EngineError::io(file.error()));
        }
        s.file = std::move(*file);
    }
    ++s.depth;
    return AccountsLock();
}

AccountsLock::~AccountsLock() {
    if (!owns_)
        return;
    auto& s = lock_state();
    if (--s.depth == 0)
        s.file.release();
    s.mu.unlock();
}

// ---- profile ids ----

std::string slugify_profile_id(std::string_view hint) {
    namespace utf8 = tolm::base::utf8;
    const std::string clean = utf8::lossy(hint);
    const std::string_view text = utf8::trim(clean);
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const auto d = utf8::decode_at(text, pos);
        pos += d.length;
        const char32_t c = d.scalar;
        if (c < 0x80) {
            const char a = utf8::ascii_lower(static_cast<char>(c));
            const bool keep = (a >= 'a' && a <= 'z') || (a >= '0' && a <= '9') || a == '-' || a == '_';
            out.push_back(keep ? a : '-');
        } else if (c == 0x212A) {
            out.push_back('k');  // KELVIN SIGN lower-cases to the ASCII letter
        } else if (c == 0x0130) {
            out += "i-";  // CAPITAL I WITH DOT lower-cases to "i" and a combining dot
        } else {
            out.push_back('-');  // every other character lower-cases to one non-ASCII character
        }
    }
    const std::size_t first = out.find_first_not_of("-_");
    if (first == std::string::npos)
        return "account";
    const std::size_t last = out.find_last_not_of("-_");
    return out.substr(first, last - first + 1);
}

std::string ensure_unique_profile_id(const AccountRegistry& registry, std::string_view provider,
                                     std::string_view hint) {
    std::string base = slugify_profile_id(hint);
    auto it = registry.providers.find(std::string(provider));
    if (it == registry.providers.end() || !it->second.profiles.contains(base))
        return base;
    for (std::uint64_t n = 2;; ++n) {
        std::string candidate = fmt::format("{}-{}", base, n);
        if (!it->second.profiles.contains(candidate))
            return candidate;
    }
}

// ---- token identity ----

JwtIdentity jwt_identity(std::string_view token) {
    JwtIdentity id;
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos)
        return id;
    std::string_view rest = token.substr(dot + 1);
    std::string payload(rest.substr(0, rest.find('.')));
    while (payload.size() % 4 != 0)
        payload.push_back('=');
    auto bytes = tolm::base::base64::decode(payload, tolm::base::base64::Alphabet::UrlSafe,
                                            tolm::base::base64::Padding::Required);
    if (!bytes)
        return id;
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto claims = tolm::base::parse_json(*bytes, options);
    if (!claims || !claims->is_object())
        return id;

    if (const auto* email = tolm::base::json_member(*claims, "email"); email && email->is_string()) {
        id.email = email->get<std::string>();
    } else if (const auto* profile = tolm::base::json_member(*claims, kOpenAiProfileClaim)) {
        if (const auto* e = tolm::base::json_member(*profile, "email"); e && e->is_string())
            id.email = e->get<std::string>();
    }

    if (const auto* exp = tolm::base::json_member(*claims, "exp"); exp && exp->is_number_unsigned())
        id.exp = exp->get<std::uint64_t>();

    const nlohmann::json* account = nullptr;
    if (const auto* auth = tolm::base::json_member(*claims, kOpenAiAuthClaim))
        account = tolm::base::json_member(*auth, "chatgpt_account_id");
    if (account == nullptr)
        account = tolm::base::json_member(*claims, "chatgpt_account_id");
    if (account && account->is_string() && !account->get_ref<const std::string&>().empty())
        id.account_id = account->get<std::string>();
    return id;
}

}  // namespace ostrel::core
