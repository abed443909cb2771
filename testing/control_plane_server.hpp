// A fake control plane for tests: an HTTPS server on loopback (trusted through the test CA) that registers
// devices, sends e-mail codes into an outbox the test reads, signs in, refreshes and signs out sessions with
// expiring and revocable tokens, hands out export tokens and the sing-box profile, and signs node
// credentials with an Ed25519 key made for the run, and publishes the free-node document ("/v1/seed", with
// its ETag and 304). It sells own servers too: the catalog, orders that provision a server, the server list
// and the wallet. It counts requests per path and can be told to fail any path: a status with an error
// body, a stall, malformed or non-UTF-8 JSON, or an oversized reply with or without its length; the document
// can also be held back until the test lets it go. Tests add routes of their own through server(); a later
// route for a path wins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/ed25519_key.hpp"
#include "testing/http_server.hpp"

namespace tolm::testing {

class TestCa;

class FakeControlPlane {
  public:
    struct Fault {
        enum class Kind {
            Status,               // `status` with `body` (an error body, or anything)
            Stall,                // the request is taken and never answered
            Malformed,            // 200 with a body that is not JSON
            NonUtf8,              // 200 with bytes that are not UTF-8
            Oversized,            // 200 with 1 MiB + 1 bytes and their Content-Length
            OversizedUndeclared,  // the same, chunked, without a length
        };
        Kind kind = Kind::Status;
        int status = 500;
        std::string body{};
        int times = -1;  // how many requests it answers; -1: all
    };

    // `now_ms` dates the tokens (milliseconds since the Unix epoch; the system clock when empty). A
    // connection carries up to `requests_per_connection` requests (see ScriptedHttpServer).
    explicit FakeControlPlane(const TestCa& ca, std::function<std::int64_t()> now_ms = {},
                              std::size_t requests_per_connection = 1);
    ~FakeControlPlane();
    FakeControlPlane(const FakeControlPlane&) = delete;
    FakeControlPlane& operator=(const FakeControlPlane&) = delete;

    std::string base_url() const { return server_.base_url(); }
    ScriptedHttpServer& server() { return server_; }

    // ---- sessions ----
    void set_access_lifetime(std::chrono::milliseconds lifetime);
    void set_refresh_lifetime(std::chrono::milliseconds lifetime);
    // Every access token issued so far is refused (401) from now on, though it has not expired.
    void revoke_access_tokens();
    // Every refresh token issued so far is refused (401 UNAUTHENTICATED token_invalid).
    void revoke_refresh_tokens();
    // The secret hash a device registered or signed in with; nothing for an unknown device.
    std::optional<std::string> secret_hash_of(const std::string& device_id) const;
    // Every access and refresh token issued so far, and every code sent (to look for them where they must
    // not be).
    std::vector<std::string> issued_secrets() const;

    // ---- e-mail sign-in ----
    // The last code sent to `email`.
    std::optional<std::string> code_for(const std::string& email) const;
    // Wrong codes a verification may still get after one: counted down per address.
    void set_attempts(int attempts);

    // ---- export ----
    // The account's export token (made at its first request), and the time it was made.
    std::optional<std::string> export_token_of_email(const std::string& email) const;
    void set_profile(std::string body);

    // ---- credentials ----
    // POST "/v1/servers/{id}/credentials" answers `payload` (serialised once, then signed) for `server_id`.
    void set_credential(const std::string& server_id, const nlohmann::json& payload);
    const std::string& key_id() const { return key_id_; }
    // The public key in URL-safe base64 without padding.
    std::string public_key_b64() const;
    std::string sign(std::string_view bytes) const { return key_.sign(bytes); }

    // ---- node-agent tickets ----
    // POST "/v1/servers/{id}/agent-token" answers `ticket` as it is for `server_id` (404 "server_gone" for
    // other servers).
    void set_agent_ticket(const std::string& server_id, const nlohmann::json& ticket);

    // ---- own servers, orders and the wallet ----
    // GET "/v1/catalog" answers one region ("nrt1") and one plan ("p1"). POST "/v1/orders" makes one order
    // per Idempotency-Key (the same key answers the same order; a request without one is refused);
    // ".../checkout" pays an order from the wallet and ".../cancel" cancels an unpaid one. Each GET
    // "/v1/orders/{id}" of a paid order moves it one step (provisioning, then ready); a ready order's server
    // ("srv_{n}", healthy, node "own-srv_{n}") is then listed by GET "/v1/servers" and "/v1/servers/{id}"
    // (404 once removed). GET "/v1/wallet" answers the balance (2,000 cents at first).
    std::size_t order_count() const;
    void remove_server(const std::string& server_id);

    // ---- free-node document ----
    // GET "/v1/seed" answers `body` (200, with the ETag `etag` unless it is empty), or 304 without a body to
    // an If-None-Match equal to that ETag. Until the first call it answers 404.
    void set_seed(std::string body, std::string etag = "");
    // From now on each document request waits (its arrival counted) until release_seed() or the end of the
    // fake, then answers as above.
    void hold_seed();
    void release_seed();
    // Waits until `count` document requests are being held.
    bool wait_seed_held(std::size_t count, std::chrono::milliseconds timeout);

    // ---- faults and counts ----
    void fail(const std::string& path, Fault fault);
    void clear_faults();
    std::size_t count(const std::string& path) const;
    // When each request to `path` arrived.
    std::vector<std::chrono::steady_clock::time_point> arrivals(const std::string& path) const;

    struct Session;
    struct SeedDocument;

  private:
    ScriptedResponse handle(const std::string& path, const RecordedRequest& request);
    ScriptedResponse route(const std::string& path, const RecordedRequest& request);
    // The catalog, order, server and wallet routes; nothing for any other path. Called with mu_ held.
    std::optional<ScriptedResponse> own_server_route(const std::string& path, const RecordedRequest& request);
    std::optional<ScriptedResponse> fault_for(const std::string& path);
    ScriptedResponse issue(const std::string& account_id, const std::string& device_id,
                           const std::string& kind, const std::optional<std::string>& email);
    std::shared_ptr<Session> bearer(const RecordedRequest& request);
    std::int64_t now() const;
    // The document's route (control_plane_seed.cpp); shared so that its type may stay there.
    static std::shared_ptr<SeedDocument> make_seed_document();
    ScriptedResponse seed_reply(const RecordedRequest& request);
    void end_seed_holds();

    mutable std::mutex mu_;
    std::function<std::int64_t()> now_ms_;
    std::chrono::milliseconds access_lifetime_{std::chrono::minutes(15)};
    std::chrono::milliseconds refresh_lifetime_{std::chrono::hours(24 * 30)};
    std::map<std::string, std::shared_ptr<Session>> by_access_;
    std::map<std::string, std::shared_ptr<Session>> by_refresh_;
    std::map<std::string, std::string> device_hashes_;
    std::map<std::string, std::string> device_accounts_;
    std::map<std::string, std::string> email_accounts_;
    std::map<std::string, std::string> codes_;
    std::map<std::string, int> attempts_left_;
    int attempts_ = 3;
    std::map<std::string, std::string> export_tokens_;  // account id -> token
    std::map<std::string, std::int64_t> export_created_;
    std::string profile_ = R"({"outbounds":[]})";
    std::map<std::string, std::string> credentials_;  // server id -> payload text
    std::map<std::string, nlohmann::json> agent_tickets_;
    std::map<std::string, nlohmann::json> orders_;   // order id -> order
    std::map<std::string, std::string> order_keys_;  // Idempotency-Key -> order id
    std::vector<nlohmann::json> servers_;            // in the order they became ready
    std::int64_t wallet_cents_ = 2000;
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> arrivals_;
    std::vector<std::string> issued_;
    int accounts_made_ = 0;
    std::shared_ptr<SeedDocument> seed_;
    Ed25519Key key_;
    std::string key_id_ = "cpsign-t01";
    ScriptedHttpServer server_;
};

}  // namespace tolm::testing
