/*
 * Answers a client's requests like a control plane: a request that no route added by the test
 * takes over reaches handle(), which logs its arrival, returns a scripted fault if one is set, and
 * otherwise goes to the seed document or to route(). Sessions made by issue() sit in two maps, by
 * access and by refresh token, and bearer() finds them again for routes that need a sign-in.
 * Request handlers and the test's own calls share this state under mu_, which route() holds
 * throughout, so its helpers must not lock it again. An order advances only through requests:
 * create, checkout, then two reads until its server exists.
 */
#include "testing/control_plane_server.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/ids.hpp"
#include "base/time.hpp"

namespace tolm::testing {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// 1,024 * 1,024 + 1: one byte more than 1 MiB, so a reader that accepts exactly 1 MiB still has to
// refuse it.
constexpr std::uint64_t kOverCap = 1'048'577;

// `extra` must be an object (or null), because the reason is added to it as a key; a "reason"
// already in it would be overwritten.
ScriptedResponse error_reply(int status, std::string_view code, std::string_view reason,
                             json extra = json::object()) {
    json details = std::move(extra);
    details["reason"] = reason;
    return ScriptedResponse::json(
        status,
        json{{"code", code}, {"message", ""}, {"details", std::move(details)}, {"request_id", "rq_fake"}}
            .dump());
}

ScriptedResponse token_invalid() {
    return error_reply(401, "UNAUTHENTICATED", "token_invalid");
}

// Parses without exceptions, so bad JSON yields a discarded value instead of a throw. Arrays and
// bare values are refused too, which lets callers look up fields straight away.
std::optional<json> body_of(const RecordedRequest& request) {
    json parsed = json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// A missing field, a field of another type and an empty string all come back as "", so callers
// need one check for the three. A code sent as the number 123456 therefore reads as "" and does
// not match.
std::string text_at(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string fresh_token(std::string_view prefix) {
    return std::string(prefix) + base::random_hex(24);
}

// Price of a plan in cents, charged at checkout. Orders show it divided by 100 in whole numbers
// (500 gives 5), so a price that is not a multiple of 100 would be cut; the catalog's monthly_usd
// has to be kept equal by hand.
constexpr std::int64_t kPlanCents = 500;

// The catalog the fake sells from.
json fake_catalog() {
    // The extra brace level around the region and the plan makes each list an array of one object.
    // With one level fewer, nlohmann::json would read the key-value pairs as the object itself.
    return json{{"currency", "USD"},
                {"updated_at", "2026-01-01T00:00:00Z"},
                {"regions", {{{"id", "nrt1"}, {"name", "东京"}, {"continent", "asia"}}}},
                {"plans",
                 {{{"id", "p1"},
                   {"label", "入门"},
                   {"hourly_usd", 0.007},
                   {"monthly_usd", 5},
                   {"daily_price_cents", 17},
                   {"transfer_gib", 1000},
                   {"regions", {"nrt1"}}}}}};
}

// The id segment and what follows it in "{prefix}{id}[/{rest}]"; nothing when `path` is not under `prefix`.
std::optional<std::pair<std::string, std::string>> id_and_rest(const std::string& path,
                                                               std::string_view prefix) {
    // The bare prefix is refused as well, so "/v1/orders/" does not count as an order with an
    // empty id.
    if (!path.starts_with(prefix) || path.size() == prefix.size())
        return std::nullopt;
    // With the prefix "/v1/orders/", "/v1/orders/ord_1/checkout" gives {"ord_1", "checkout"}. Only
    // the first slash splits, so "ord_1/a/b" gives the rest "a/b", while "ord_1" and "ord_1/" both
    // give an empty rest.
    const std::string tail = path.substr(prefix.size());
    const auto slash = tail.find('/');
    if (slash == std::string::npos)
        return std::pair{tail, std::string()};
    return std::pair{tail.substr(0, slash), tail.substr(slash + 1)};
}

}  // namespace

// One signed-in session with its token pair. Both token maps point to the same object, so either
// token leads to the other when the pair has to be dropped.
struct FakeControlPlane::Session {
    std::string account_id;
    std::string device_id;
    // "device" or "email"; the export token routes accept only "email".
    std::string kind;
    std::optional<std::string> email;
    std::string access_token;
    std::string refresh_token;
    // Expiry times are in milliseconds on the clock of now(). They are fixed at issue, so later
    // lifetime changes do not move them.
    std::int64_t access_expires = 0;
    std::int64_t refresh_expires = 0;
    bool access_revoked = false;
    bool refresh_revoked = false;
};

FakeControlPlane::FakeControlPlane(const TestCa& ca, std::function<std::int64_t()> now_ms,
                                   std::size_t requests_per_connection)
    : now_ms_(std::move(now_ms)), seed_(make_seed_document()), server_(ca, requests_per_connection) {
    // The catch-all for any method and path. Requests served by a route that a test adds later do
    // not come through here, so they are neither counted nor open to fail().
    server_.on("*", "*", [this](const RecordedRequest& request) { return handle(request.path, request); });
}

FakeControlPlane::~FakeControlPlane() {
    // Held document requests are let go before the server stops, so that no handler is still
    // waiting for a release while the fake is torn down.
    end_seed_holds();
    server_.stop();
}

std::int64_t FakeControlPlane::now() const {
    // Handlers call this with mu_ held, so a clock passed in by a test must not call back into
    // methods of the fake that lock; the mutex is not recursive.
    return now_ms_ ? now_ms_() : base::now_ms();
}

void FakeControlPlane::set_access_lifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(mu_);
    // Applies to tokens issued from now on. With a lifetime of zero a token is already expired
    // when it is handed out, since an expiry equal to now() counts as past.
    access_lifetime_ = lifetime;
}

void FakeControlPlane::set_refresh_lifetime(std::chrono::milliseconds lifetime) {
    std::lock_guard lock(mu_);
    refresh_lifetime_ = lifetime;
}

void FakeControlPlane::revoke_access_tokens() {
    std::lock_guard lock(mu_);
    // Marks the sessions instead of erasing them, so the refresh token of the same pair keeps
    // working and a client can recover through it.
    for (auto& [token, session] : by_access_)
        session->access_revoked = true;
}

void FakeControlPlane::revoke_refresh_tokens() {
    std::lock_guard lock(mu_);
    for (auto& [token, session] : by_refresh_)
        session->refresh_revoked = true;
}

std::optional<std::string> FakeControlPlane::secret_hash_of(const std::string& device_id) const {
    std::lock_guard lock(mu_);
    const auto it = device_hashes_.find(device_id);
    return it == device_hashes_.end() ? std::nullopt : std::optional(it->second);
}

std::vector<std::string> FakeControlPlane::issued_secrets() const {
    std::lock_guard lock(mu_);
    // Access tokens, refresh tokens and codes come from a log that keeps them after use. Hashes
    // and export tokens are read from the live maps, so those are the current ones.
    std::vector<std::string> out = issued_;
    for (const auto& [device, hash] : device_hashes_)
        out.push_back(hash);
    for (const auto& [account, token] : export_tokens_)
        out.push_back(token);
    return out;
}

std::optional<std::string> FakeControlPlane::code_for(const std::string& email) const {
    std::lock_guard lock(mu_);
    const auto it = codes_.find(email);
    return it == codes_.end() ? std::nullopt : std::optional(it->second);
}

void FakeControlPlane::set_attempts(int attempts) {
    std::lock_guard lock(mu_);
    // Read when a code is sent; addresses with a code already on its way keep their count until
    // the next start.
    attempts_ = attempts;
}

std::optional<std::string> FakeControlPlane::export_token_of_email(const std::string& email) const {
    std::lock_guard lock(mu_);
    const auto account = email_accounts_.find(email);
    if (account == email_accounts_.end())
        return std::nullopt;
    const auto token = export_tokens_.find(account->second);
    return token == export_tokens_.end() ? std::nullopt : std::optional(token->second);
}

void FakeControlPlane::set_profile(std::string body) {
    std::lock_guard lock(mu_);
    profile_ = std::move(body);
}

void FakeControlPlane::set_credential(const std::string& server_id, const json& payload) {
    std::lock_guard lock(mu_);
    // Kept as text, not as JSON, so that the bytes that are signed and the bytes that are sent are
    // the same string.
    credentials_[server_id] = payload.dump();
}

void FakeControlPlane::set_agent_ticket(const std::string& server_id, const json& ticket) {
    std::lock_guard lock(mu_);
    agent_tickets_[server_id] = ticket;
}

std::string FakeControlPlane::public_key_b64() const {
    const auto raw = base::hex_decode(key_.public_hex());
    // An Ed25519 public key has 32 bytes, which makes 43 characters without padding.
    return base::base64::encode(std::span<const std::uint8_t>(*raw), base::base64::Alphabet::UrlSafe, false);
}

void FakeControlPlane::fail(const std::string& path, Fault fault) {
    std::lock_guard lock(mu_);
    // Keyed by path alone, so the fault hits every method on it. A second call for the same path
    // replaces the first, including what was left of its count.
    faults_[path] = std::move(fault);
}

void FakeControlPlane::clear_faults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

std::size_t FakeControlPlane::order_count() const {
    std::lock_guard lock(mu_);
    return orders_.size();
}

void FakeControlPlane::remove_server(const std::string& server_id) {
    std::lock_guard lock(mu_);
    // Only the server entry goes. The order that made it stays "ready", and a credential or ticket
    // set for the id is still answered.
    std::erase_if(servers_, [&](const json& s) { return s.at("server_id") == server_id; });
}

std::size_t FakeControlPlane::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = arrivals_.find(path);
    return it == arrivals_.end() ? 0 : it->second.size();
}

std::vector<Clock::time_point> FakeControlPlane::arrivals(const std::string& path) const {
    std::lock_guard lock(mu_);
    const auto it = arrivals_.find(path);
    return it == arrivals_.end() ? std::vector<Clock::time_point>() : it->second;
}

// Takes the fault set for `path`, if there is one, and uses up one of its turns. Called with mu_
// held.
std::optional<ScriptedResponse> FakeControlPlane::fault_for(const std::string& path) {
    const auto it = faults_.find(path);
    if (it == faults_.end())
        return std::nullopt;
    // Copied first, because the entry may be erased before the fault is turned into a reply.
    Fault fault = it->second;
    // With times = 2 the first request leaves 1, the second reaches 0 and removes the entry, and
    // the third is answered normally. Zero or a negative count is never lowered and lasts until
    // clear_faults().
    if (it->second.times > 0 && --it->second.times == 0)
        faults_.erase(it);
    switch (fault.kind) {
        case Fault::Kind::Status:
            return ScriptedResponse::json(fault.status, fault.body);
        case Fault::Kind::Stall:
            return ScriptedResponse::stall();
        case Fault::Kind::Malformed:
            return ScriptedResponse::json(200, R"({"access_token": )");
        case Fault::Kind::NonUtf8:
            // The bytes 0xFF and 0xFE cannot occur in UTF-8, though the JSON around them is well
            // formed.
            return ScriptedResponse::json(200, "{\"code\":\"\xff\xfe\"}");
        case Fault::Kind::Oversized:
            return ScriptedResponse::generated(kOverCap);
        case Fault::Kind::OversizedUndeclared: {
            ScriptedResponse r;
            r.content_type = "application/json";
            // The body is built in full here, and chunked sending is what keeps its length from
            // being announced.
            r.pieces = {Piece{std::string(kOverCap, ' ')}};
            r.chunked = true;
            return r;
        }
    }
    // Reached only if `kind` holds a value outside the enum; the request is then served as if no
    // fault were set.
    return std::nullopt;
}

ScriptedResponse FakeControlPlane::handle(const std::string& path, const RecordedRequest& request) {
    {
        // The lock ends with this block because route() takes mu_ itself and would deadlock
        // otherwise. The arrival is recorded before the fault check, so failed and stalled
        // requests are counted too.
        std::lock_guard lock(mu_);
        arrivals_[path].push_back(Clock::now());
        if (auto faulted = fault_for(path))
            return *faulted;
    }
    if (request.method == "GET" && path == "/v1/seed")
        return seed_reply(request);
    return route(path, request);
}

// Creates a session with a new token pair, files it under both tokens and returns the sign-in
// reply that the device, refresh, e-mail and logout routes share. Called with mu_ held.
ScriptedResponse FakeControlPlane::issue(const std::string& account_id, const std::string& device_id,
                                         const std::string& kind, const std::optional<std::string>& email) {
    auto session = std::make_shared<Session>();
    session->account_id = account_id;
    session->device_id = device_id;
    session->kind = kind;
    session->email = email;
    session->access_token = fresh_token("at_");
    session->refresh_token = fresh_token("rt_");
    // With the default 15 minutes and now() at 1,000,000, the access token expires at 1,900,000
    // and is refused from exactly that millisecond on.
    session->access_expires = now() + access_lifetime_.count();
    session->refresh_expires = now() + refresh_lifetime_.count();
    by_access_[session->access_token] = session;
    by_refresh_[session->refresh_token] = session;
    // Logged separately because refresh and logout erase tokens from the maps, while
    // issued_secrets() must still list them.
    issued_.push_back(session->access_token);
    issued_.push_back(session->refresh_token);
    return ScriptedResponse::json(
        200, json{{"account_id", account_id},
                  {"device_id", device_id},
                  {"access_token", session->access_token},
                  {"access_expires_at", base::format_rfc3339_ms(session->access_expires)},
                  {"refresh_token", session->refresh_token},
                  {"refresh_expires_at", base::format_rfc3339_ms(session->refresh_expires)},
                  {"account_kind", kind},
                  {"email", email ? json(*email) : json()}}
                 .dump());
}

// The session behind the request's access token, or null when the header is missing, the scheme is
// not exactly "Bearer ", or the token is unknown, revoked or expired. Called with mu_ held; the
// shared pointer keeps the session alive after a route erases it from the maps.
std::shared_ptr<FakeControlPlane::Session> FakeControlPlane::bearer(const RecordedRequest& request) {
    const auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer "))
        return nullptr;
    const auto it = by_access_.find(header->substr(7));
    if (it == by_access_.end() || it->second->access_revoked || it->second->access_expires <= now())
        return nullptr;
    return it->second;
}

ScriptedResponse FakeControlPlane::route(const std::string& path, const RecordedRequest& request) {
    std::lock_guard lock(mu_);
    // Parsed for every request, also those without a body. An empty result is not an error yet;
    // each route that needs a body checks for it.
    const auto body = body_of(request);
    if (request.method == "POST" && path == "/v1/auth/device") {
        if (!body)
            return error_reply(400, "INVALID_ARGUMENT", "invalid_body");
        const std::string device = text_at(*body, "device_id");
        const std::string hash = text_at(*body, "secret_hash");
        if (device.empty() || hash.size() != 43)
            return error_reply(400, "INVALID_ARGUMENT", "invalid_device");
        // Registering again with the same hash is allowed and gives a new session on the same
        // account; a different hash for a known device is a conflict.
        if (auto known = device_hashes_.find(device); known != device_hashes_.end() && known->second != hash)
            return error_reply(409, "CONFLICT", "device_secret_mismatch");
        device_hashes_[device] = hash;
        // A new device gets an empty entry here, filled in just below. Device and e-mail accounts
        // share one counter, so a first device account "acc_d1" is followed by a first e-mail
        // account "acc_e2".
        auto& account = device_accounts_[device];
        if (account.empty())
            account = fmt::format("acc_d{}", ++accounts_made_);
        return issue(account, device, "device", std::nullopt);
    }
    if (request.method == "POST" && path == "/v1/auth/refresh") {
        const auto it = body ? by_refresh_.find(text_at(*body, "refresh_token")) : by_refresh_.end();
        if (it == by_refresh_.end() || it->second->refresh_revoked || it->second->refresh_expires <= now())
            return token_invalid();
        // Holds the session while its map entries go. Both old tokens stop working here, so a
        // refresh token can be used once; a second try gets 401.
        const auto old = it->second;
        by_refresh_.erase(it);
        by_access_.erase(old->access_token);
        return issue(old->account_id, old->device_id, old->kind, old->email);
    }
    if (request.method == "POST" && path == "/v1/auth/email/start") {
        const std::string email = body ? text_at(*body, "email") : std::string();
        // A missing body or field arrives here as "" and is refused by the same check.
        if (email.find('@') == std::string::npos)
            return error_reply(400, "INVALID_ARGUMENT", "invalid_email");
        // Padded with zeros to six digits: 42 becomes "000042", which is why codes are handled as
        // strings.
        const std::string code = fmt::format("{:06}", base::random_u64() % 1'000'000);
        // A new start replaces the earlier code for the address and, below, resets its attempts.
        codes_[email] = code;
        issued_.push_back(code);
        attempts_left_[email] = attempts_;
        return ScriptedResponse::json(200, R"({"sent":true,"cooldown_seconds":60})");
    }
    if (request.method == "POST" && path == "/v1/auth/email/verify") {
        if (!body)
            return error_reply(400, "INVALID_ARGUMENT", "invalid_body");
        const std::string email = text_at(*body, "email");
        const std::string device = text_at(*body, "device_id");
        const std::string hash = text_at(*body, "secret_hash");
        const auto code = codes_.find(email);
        // The code is checked before the device fields, so a wrong code costs an attempt even when
        // the device data is bad too.
        if (code == codes_.end() || code->second != text_at(*body, "code")) {
            int& left = attempts_left_[email];
            // Starting from 3, wrong codes report 2, 1, 0 and then stay at 0. An address that was
            // never sent a code starts at 0.
            left = std::max(0, left - 1);
            return error_reply(400, "INVALID_ARGUMENT", "code_mismatch", json{{"attempts_remaining", left}});
        }
        if (device.empty() || hash.size() != 43)
            return error_reply(400, "INVALID_ARGUMENT", "invalid_device");
        // Used up only once the device fields have passed, so a request refused for those can be
        // repeated with the same code.
        codes_.erase(code);
        // Replaces any hash stored for the device; unlike plain device registration, there is no
        // mismatch check here.
        device_hashes_[device] = hash;
        // Accounts belong to the address, so signing in from another device leads to the same
        // account.
        auto& account = email_accounts_[email];
        if (account.empty())
            account = fmt::format("acc_e{}", ++accounts_made_);
        return issue(account, device, "email", email);
    }
    if (request.method == "POST" && path == "/v1/auth/logout") {
        const auto session = bearer(request);
        if (!session)
            return token_invalid();
        by_access_.erase(session->access_token);
        by_refresh_.erase(session->refresh_token);
        // Logout does not leave the client without a session: it falls back to the device's own
        // account, which is made now if the device has only signed in by e-mail.
        auto& account = device_accounts_[session->device_id];
        if (account.empty())
            account = fmt::format("acc_d{}", ++accounts_made_);
        return issue(account, session->device_id, "device", std::nullopt);
    }
    if (request.method == "POST" && (path == "/v1/mobile/token" || path == "/v1/mobile/token/rotate")) {
        const auto session = bearer(request);
        if (!session)
            return token_invalid();
        if (session->kind != "email")
            return error_reply(412, "PRECONDITION_FAILED", "login_required");
        auto& token = export_tokens_[session->account_id];
        // The plain route makes a token once and then repeats it; "/rotate" makes a new one each
        // time, and the old one stops opening the profile because it is no longer in the map.
        if (token.empty() || path.ends_with("/rotate")) {
            token = "mx_" + base::base64::encode(std::span<const std::uint8_t>(base::random_bytes(32)),
                                                 base::base64::Alphabet::UrlSafe, false);
            export_created_[session->account_id] = now();
        }
        return ScriptedResponse::json(
            200, json{{"token", token}, {"created_at", export_created_[session->account_id]}}.dump());
    }
    if (request.method == "GET" && path == "/v1/mobile/profile") {
        // This route takes Basic credentials with the export token as password, not an access
        // token. A header that is missing or does not decode leaves `userinfo` empty and ends in
        // 401.
        const auto header = request.header("Authorization");
        std::optional<std::string> userinfo;
        if (header && header->starts_with("Basic "))
            if (auto decoded = base::base64::decode(header->substr(6)))
                userinfo = std::move(*decoded);
        // The request does not name an account, so the token is compared with those of all
        // accounts.
        for (const auto& [account, token] : export_tokens_)
            if (userinfo && *userinfo == "tolm:" + token)
                return ScriptedResponse::json(200, profile_);
        return error_reply(401, "UNAUTHENTICATED", "token_invalid");
    }
    // Paths below "/v1/servers/" get their sign-in check in there; POSTs to credentials and
    // agent-token then come back unanswered and are matched below.
    if (auto answered = own_server_route(path, request))
        return std::move(*answered);
    constexpr std::string_view kServers = "/v1/servers/";
    constexpr std::string_view kCredentials = "/credentials";
    // The size check demands a non-empty id and guards the subtraction below:
    // "/v1/servers/credentials" matches both prefix and suffix through a shared slash, but has 23
    // characters against 24 for the two, so the length would wrap around.
    if (request.method == "POST" && path.starts_with(kServers) && path.ends_with(kCredentials) &&
        path.size() > kServers.size() + kCredentials.size()) {
        if (!bearer(request))
            return token_invalid();
        const std::string id =
            path.substr(kServers.size(), path.size() - kServers.size() - kCredentials.size());
        const auto it = credentials_.find(id);
        if (it == credentials_.end())
            return error_reply(404, "NOT_FOUND", "server_gone");
        // The payload travels as a JSON string, not as a nested object, so the client can verify
        // the signature over exactly the text that was signed.
        return ScriptedResponse::json(200, json{{"payload", it->second},
                                                {"signature", base::base64::encode(key_.sign(it->second))},
                                                {"key_id", key_id_}}
                                               .dump());
    }
    constexpr std::string_view kAgentToken = "/agent-token";
    if (request.method == "POST" && path.starts_with(kServers) && path.ends_with(kAgentToken) &&
        path.size() > kServers.size() + kAgentToken.size()) {
        if (!bearer(request))
            return token_invalid();
        const auto it = agent_tickets_.find(
            path.substr(kServers.size(), path.size() - kServers.size() - kAgentToken.size()));
        if (it == agent_tickets_.end())
            return error_reply(404, "NOT_FOUND", "server_gone");
        return ScriptedResponse::json(200, it->second.dump());
    }
    return ScriptedResponse::json(404, R"({"code":"NOT_FOUND"})");
}

std::optional<ScriptedResponse> FakeControlPlane::own_server_route(const std::string& path,
                                                                   const RecordedRequest& request) {
    // Answered before the sign-in check, so the catalog can be read without a token.
    if (request.method == "GET" && path == "/v1/catalog")
        return ScriptedResponse::json(200, fake_catalog().dump());
    const bool orders = path == "/v1/orders" || path.starts_with("/v1/orders/");
    const bool listed = path == "/v1/servers" || id_and_rest(path, "/v1/servers/").has_value();
    // Unrelated paths leave before the sign-in check, so an unknown path ends in route()'s 404 and
    // not in a 401.
    if (!orders && !listed && path != "/v1/wallet")
        return std::nullopt;
    if (!bearer(request))
        return token_invalid();

    if (request.method == "GET" && path == "/v1/wallet")
        return ScriptedResponse::json(200, json{{"balance_cents", wallet_cents_},
                                                {"currency", "USD"},
                                                {"denominations_cents", {500, 1000, 2000}}}
                                               .dump());
    if (request.method == "GET" && path == "/v1/servers")
        return ScriptedResponse::json(200, json{{"servers", servers_}}.dump());
    // Only a path with nothing after the id is taken here.
    if (const auto server = id_and_rest(path, "/v1/servers/");
        request.method == "GET" && server && server->second.empty()) {
        for (const json& s : servers_)
            if (s.at("server_id") == server->first)
                return ScriptedResponse::json(200, s.dump());
        return error_reply(404, "NOT_FOUND", "server_not_found");
    }
    if (request.method == "POST" && path == "/v1/orders") {
        const auto key = request.header("Idempotency-Key");
        if (!key || key->empty())
            return error_reply(400, "INVALID_ARGUMENT", "idempotency_key_required");
        // Looked up before the body is checked, so a repeat needs no valid body. It gets the order
        // as it is now, for example already "paid", not a copy of the first reply.
        if (const auto known = order_keys_.find(*key); known != order_keys_.end())
            return ScriptedResponse::json(200, orders_.at(known->second).dump());
        const auto body = body_of(request);
        if (!body || text_at(*body, "region").empty() || text_at(*body, "plan").empty())
            return error_reply(400, "INVALID_ARGUMENT", "invalid_body");
        // Orders are never removed, cancelled ones included, so the size plus one is always a free
        // number.
        const std::string id = fmt::format("ord_{}", orders_.size() + 1);
        orders_[id] = json{{"order_id", id},
                           {"state", "pending_payment"},
                           {"region", text_at(*body, "region")},
                           {"plan", text_at(*body, "plan")},
                           {"amount_usd", kPlanCents / 100},
                           {"created_at", base::format_rfc3339(now())}};
        order_keys_[*key] = id;
        return ScriptedResponse::json(200, orders_[id].dump());
    }
    const auto order_path = id_and_rest(path, "/v1/orders/");
    // Reached by requests that passed the sign-in check but match no route here, such as a POST to
    // the wallet; route() goes on with them.
    if (!order_path)
        return std::nullopt;
    const auto it = orders_.find(order_path->first);
    if (it == orders_.end())
        return error_reply(404, "NOT_FOUND", "order_not_found");
    json& order = it->second;
    // A copy, because the order's own state is changed below.
    const std::string state = order["state"];
    if (request.method == "POST" && order_path->second == "checkout") {
        // Only an unpaid order is charged, so repeating a checkout does not take the money twice.
        // From the initial 2,000 cents four orders can be paid; the fifth gets 402.
        if (state == "pending_payment") {
            if (wallet_cents_ < kPlanCents)
                return error_reply(402, "PAYMENT_REQUIRED", "insufficient_balance");
            wallet_cents_ -= kPlanCents;
            order["state"] = "paid";
        }
        return ScriptedResponse::json(200, order.dump());
    }
    if (request.method == "POST" && order_path->second == "cancel") {
        // Cancelling twice succeeds. Nothing is refunded, since an order that was paid never gets
        // past this check.
        if (state != "pending_payment" && state != "cancelled")
            return error_reply(409, "CONFLICT", "order_not_cancellable");
        order["state"] = "cancelled";
        return ScriptedResponse::json(200, order.dump());
    }
    if (request.method != "GET" || !order_path->second.empty())
        return std::nullopt;
    // Reading is what drives provisioning, and the reply shows the state after the step: the first
    // GET after payment says "provisioning", the second "ready" with a server_id. In other states
    // a GET changes nothing.
    if (state == "paid") {
        order["state"] = "provisioning";
    } else if (state == "provisioning") {
        const std::string server_id = fmt::format("srv_{}", servers_.size() + 1);
        const std::string at = base::format_rfc3339(now());
        // The entry is built before it is appended, so the number in the name equals the one in
        // the id. The paid period is 30 * 86,400,000 = 2,592,000,000 ms, too large for a 32-bit
        // int, hence the LL.
        servers_.push_back(json{{"server_id", server_id},
                                {"name", fmt::format("服务器 {}", servers_.size() + 1)},
                                {"region", order["region"]},
                                {"plan", order["plan"]},
                                {"state", "healthy"},
                                {"created_at", at},
                                {"ready_at", at},
                                {"node_id", "own-" + server_id},
                                {"hourly_usd", 0.007},
                                {"monthly_usd", 5},
                                {"daily_price_cents", 17},
                                {"transfer_gib", 1000},
                                {"paid_until", base::format_rfc3339(now() + 30LL * 86'400'000)},
                                {"billing_state", "active"}});
        order["state"] = "ready";
        order["server_id"] = server_id;
    }
    return ScriptedResponse::json(200, order.dump());
}

}  // namespace tolm::testing
