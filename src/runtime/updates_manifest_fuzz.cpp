// The update manifest comes from the network. Any bytes: every reader takes them without crashing, what it
// accepts holds the invariants the update check relies on, and with no trusted key nothing verifies. A
// manifest written from the input and signed with this target's own test key (its schema, age, minimum
// application version and download addresses chosen on both sides of each rule, the envelope sometimes
// tampered with: a payload byte, a signature bit, a short signature, another key id) verifies exactly when
// every rule holds, and then gives back the releases as written and the envelope as sent.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "src/runtime/updates_manifest.hpp"
#include "testing/fuzz_check.hpp"

using namespace tolm::runtime;
namespace base64 = tolm::base::base64;
using tolm::testing::fuzz_check;
using tolm::testing::FuzzInput;

namespace {

// A key of this target alone, made from a fixed seed so that a finding replays.
class TestKey {
  public:
    TestKey() {
        std::array<std::uint8_t, 32> seed{};
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<std::uint8_t>(0x5a ^ i);
        key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        std::size_t len = trusted_.key.size();
        fuzz_check(key_ != nullptr && EVP_PKEY_get_raw_public_key(key_, trusted_.key.data(), &len) == 1);
        trusted_.id = "main";
    }
    std::string sign(std::string_view bytes) const {
        std::string sig(64, '\0');
        std::size_t len = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        fuzz_check(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
                   EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                  reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1);
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    const TrustedKey& trusted() const { return trusted_; }

  private:
    EVP_PKEY* key_ = nullptr;
    TrustedKey trusted_;
};

constexpr std::int64_t kNowMs = 1'780'000'000'000;

void check_any_bytes(std::string_view text) {
    if (auto manifest = parse_update_manifest(text))
        for (const UpdateRelease& r : manifest->releases)
            fuzz_check(!r.size || *r.size != 0);  // a size of 0 means unknown and must not survive as a size
    (void)parse_envelope(text);
    fuzz_check(!verify_envelope(text, {}, kNowMs));
    for (const TrustedKey& key : parse_keys(text))
        fuzz_check(key.id.find(',') == std::string::npos);
    if (auto url = checked_url(text))
        fuzz_check(url->scheme == "https" && (!url->user || url->user->empty()) && !url->password);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_any_bytes(std::string_view(reinterpret_cast<const char*>(data), size));

    static const TestKey key;
    FuzzInput in(data, size);
    bool sound = true;

    // Each rule is broken about one time in five, so that sound manifests come often too.
    const auto broken = [&] { return in.below(5) == 0; };
    const bool schema_one = !broken();
    sound = sound && schema_one;
    // The age in seconds: inside the window or at its edges; or past them.
    constexpr std::int64_t kAges[] = {0, 60, 3'600 * 24 * 30, 2'678'399, -3'600};
    constexpr std::int64_t kStale[] = {2'678'400, -3'601, 9'000'000};
    const bool stale = broken();
    const std::int64_t age = stale ? kStale[in.below(std::size(kStale))] : kAges[in.below(std::size(kAges))];
    sound = sound && !stale;
    nlohmann::json manifest = {{"schema", schema_one ? 1 : 2},
                               {"channel", "stable"},
                               {"generated_at", tolm::base::format_rfc3339(kNowMs - age * 1000)}};
    // The application is 1.1.5.
    const std::pair<const char*, bool> kMinimums[] = {{nullptr, true},  {"1.0.0", true},  {"1.1.5", true},
                                                      {"1.1.6", false}, {"2.0.0", false}, {"1.x", false}};
    const auto& [minimum, minimum_holds] = kMinimums[broken() ? 3 + in.below(3) : in.below(3)];
    if (minimum)
        manifest["min_app_version"] = minimum;
    sound = sound && minimum_holds;

    const std::pair<const char*, bool> kAddresses[] = {{"https://updates.example/sing-box.tar.gz", true},
                                                       {"https://cdn.example:8443/a/b.zip?x=1", true},
                                                       {"http://updates.example/sing-box.tar.gz", false},
                                                       {"https://user@updates.example/x.tar.gz", false},
                                                       {"ftp://updates.example/x", false},
                                                       {"not a url", false}};
    std::vector<UpdateRelease> releases;
    manifest["releases"] = nlohmann::json::array();
    for (std::size_t n = in.below(4); n > 0; --n) {
        const auto& [url, trusted] = kAddresses[broken() ? 2 + in.below(4) : in.below(2)];
        sound = sound && trusted;
        UpdateRelease r{"1.14." + std::to_string(in.byte()),
                        "linux",
                        "x86_64",
                        url,
                        std::string(64, 'a'),
                        std::nullopt,
                        std::nullopt,
                        in.flag()};
        const std::uint64_t written_size = in.below(3) * 1024;  // 0: unknown
        if (written_size > 0)
            r.size = written_size;
        manifest["releases"].push_back({{"version", r.version},
                                        {"platform", r.platform},
                                        {"arch", r.arch},
                                        {"url", r.url},
                                        {"sha256", r.sha256},
                                        {"size", written_size},
                                        {"yanked", r.yanked}});
        releases.push_back(std::move(r));
    }

    std::string payload = manifest.dump();
    std::string sig = key.sign(payload);
    std::string key_id = "main";
    switch (broken() ? in.below(4) : 4) {
        case 0:
            payload[in.below(payload.size())] ^= static_cast<char>(1 + in.below(255));
            sound = false;
            break;
        case 1:
            sig[in.below(sig.size())] ^= static_cast<char>(1u << in.below(8));
            sound = false;
            break;
        case 2:
            sig.resize(in.below(sig.size()));
            sound = false;
            break;
        case 3:
            key_id = "other";
            sound = false;
            break;
        default:
            break;
    }
    const std::string envelope = nlohmann::json{
        {"key_id", key_id},
        {"payload", base64::encode(payload)},
        {"sig", base64::encode(sig)}}.dump();
    auto verified = verify_envelope(envelope, {key.trusted()}, kNowMs);
    fuzz_check(verified.ok() == sound);
    if (!sound)
        return 0;
    fuzz_check(verified->bytes == envelope && verified->envelope.key_id == "main");
    fuzz_check(verified->manifest.releases.size() == releases.size());
    for (std::size_t i = 0; i < releases.size(); ++i) {
        const UpdateRelease& got = verified->manifest.releases[i];
        const UpdateRelease& want = releases[i];
        fuzz_check(got.version == want.version && got.url == want.url && got.size == want.size &&
                   got.yanked == want.yanked && got.sha256 == want.sha256);
    }
    return 0;
}
