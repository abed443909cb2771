/*
 * Turns the bytes of a signed envelope into a VerifiedManifest or an error message for the user.
 * verify_envelope drives it: the envelope is split, payload and signature are decoded, the named
 * key is looked up and the signature checked, and only then is the payload read as a manifest.
 * Schema, age, minimum application version and addresses follow, and the first rule that fails
 * decides the error. parse_keys builds the key list from text, and checked_url checks a single
 * address on its own.
 */
#include "src/runtime/updates_manifest.hpp"

#include <memory>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/json_record.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "src/runtime/semver.hpp"

// The trusted update-manifest keys are a build setting ("id=<64 hex>,..."); a build that sets none accepts no
// manifest at all.
#ifndef TOLM_UPDATE_MANIFEST_KEYS
#define TOLM_UPDATE_MANIFEST_KEYS ""
#endif

namespace tolm::runtime {
namespace {

constexpr std::int64_t kMaxFutureSeconds = 3'600;
constexpr std::int64_t kMaxAgeSeconds = 2'678'399;  // younger than 31 days

// Shared by the base64, key, signature, schema and unreadable-value failures, which therefore read
// the same to the user. A payload that does not parse as a manifest adds the reader's text after
// it.
const char* const kVerifyFailed = "更新信息无法验证，已停止";

UpdateError verification_error() {
    return UpdateError::source(kVerifyFailed);
}

base::JsonStatus read_release(const base::JsonNode& node, UpdateRelease& r) {
    return base::JsonRecord("UpdateRelease")
        .no_array_form()
        .required("version", r.version)
        .required("platform", r.platform)
        .required("arch", r.arch)
        .required("url", r.url)
        .required("sha256", r.sha256)
        // Anything but a positive integer means the size is unknown.
        .optional("size",
                  [&r](const base::JsonNode& n) -> base::JsonStatus {
                      // Other values still return success, so a bad size does not fail the
                      // release: 0 or the string "1024" leaves r.size empty.
                      if (n.kind() == base::JsonNode::Kind::Unsigned && n.as_u64() > 0)
                          r.size = n.as_u64();
                      return {};
                  })
        .optional("format", r.format)
        .defaulted("yanked", r.yanked)
        .read(node);
}

bool address_is_trusted(const std::string& text) {
    auto url = base::parse_url(text);
    return url && url->scheme == "https" && (!url->user || url->user->empty());
}

}  // namespace

const char* built_in_update_keys() {
    return TOLM_UPDATE_MANIFEST_KEYS;
}

std::vector<TrustedKey> parse_keys(std::string_view text) {
    std::vector<TrustedKey> keys;
    std::size_t start = 0;
    // The last piece moves start to size() + 1, which ends the loop. Empty text, or text ending in
    // a comma, gives one empty piece, skipped for lacking '='.
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            base::utf8::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            continue;
        auto bytes = base::hex_decode(base::utf8::trim(piece.substr(eq + 1)));
        // The copy below fills a fixed 32-byte array, so other lengths must be dropped here: 64
        // hex digits decode to 32 bytes, "abcd" to 2.
        if (!bytes || bytes->size() != 32)
            continue;
        TrustedKey key;
        key.id = std::string(base::utf8::trim(piece.substr(0, eq)));
        std::copy(bytes->begin(), bytes->end(), key.key.begin());
        keys.push_back(std::move(key));
    }
    return keys;
}

// Leaves payload and sig as base64 text; verify_envelope decodes them.
base::Result<ManifestEnvelope, base::JsonError> parse_envelope(std::string_view text) {
    auto node = base::parse_json_node(text);
    if (!node)
        return base::err(std::move(node).error());
    ManifestEnvelope e;
    auto status = base::JsonRecord("ManifestEnvelope")
                      .no_array_form()
                      .required("payload", e.payload)
                      .required("sig", e.sig)
                      .required("key_id", e.key_id)
                      .read(*node);
    if (!status)
        return base::err(std::move(status).error());
    return e;
}

// Checks shape only: a schema other than 1 still parses and generated_at stays text, since
// verify_envelope judges both.
base::Result<UpdateManifest, base::JsonError> parse_update_manifest(std::string_view text) {
    auto node = base::parse_json_node(text);
    if (!node)
        return base::err(std::move(node).error());
    UpdateManifest m;
    auto status = base::JsonRecord("UpdateManifest")
                      .no_array_form()
                      .required("schema", m.schema)
                      .defaulted("channel", m.channel)
                      .defaulted("releases",
                                 [&m](const base::JsonNode& n) {
                                     m.releases.clear();
                                     return base::json_read_list(n, [&m](const base::JsonNode& item) {
                                         UpdateRelease r;
                                         auto s = read_release(item, r);
                                         if (s)
                                             m.releases.push_back(std::move(r));
                                         return s;
                                     });
                                 })
                      .required("generated_at", m.generated_at)
                      .optional("min_app_version", m.min_app_version)
                      .read(*node);
    if (!status)
        return base::err(std::move(status).error());
    return m;
}

UpdateResult<VerifiedManifest> verify_envelope(std::string_view bytes, const std::vector<TrustedKey>& keys,
                                               std::int64_t now_ms, std::string_view app_version) {
    auto envelope = parse_envelope(bytes);
    if (!envelope)
        return base::err(UpdateError::source("更新信息格式不对：" + envelope.error().to_string()));

    auto payload = base::base64::decode_trimmed(envelope->payload);
    if (!payload)
        return base::err(verification_error());
    auto signature = base::base64::decode_trimmed(envelope->sig);
    if (!signature)
        return base::err(verification_error());

    // The id must match exactly and the search stops at the first hit. With two entries named
    // "main", the second is not tried even if the first one's key rejects the signature.
    const TrustedKey* key = nullptr;
    for (const TrustedKey& k : keys) {
        if (k.id == envelope->key_id) {
            key = &k;
            break;
        }
    }
    if (!key)
        return base::err(verification_error());
    // The signature covers the payload bytes as sent, never a re-serialisation of what they mean.
    if (!base::ed25519_verify(key->key, *signature, *payload))
        return base::err(verification_error());

    // Parsed only after the signature check, so no payload reaches the manifest reader from here
    // unless a listed key signed it.
    auto manifest = parse_update_manifest(*payload);
    if (!manifest) {
        return base::err(
            UpdateError::source(std::string(kVerifyFailed) + "：" + manifest.error().to_string()));
    }
    if (manifest->schema != 1)
        return base::err(verification_error());

    const auto generated = base::parse_rfc3339(manifest->generated_at);
    if (!generated)
        return base::err(verification_error());
    // Truncation stretches both limits by less than a second: an age of 2,678,399,999 ms becomes
    // 2,678,399 s and passes, while 2,678,400,000 ms fails. A manifest 3,600,999 ms ahead becomes
    // -3,600 s and passes, while 3,601,000 ms ahead fails.
    const std::int64_t age_seconds = (now_ms - *generated) / 1000;  // the fraction dropped toward zero
    if (age_seconds < -kMaxFutureSeconds || age_seconds > kMaxAgeSeconds) {
        return base::err(UpdateError::source("更新信息已过期，已停止"));
    }

    if (manifest->min_app_version) {
        const auto minimum = parse_semver(*manifest->min_app_version);
        if (!minimum)
            return base::err(verification_error());
        // The application's own version is read only when the manifest states a minimum. If it is
        // unreadable the manifest is not at fault, hence INTERNAL instead of a source error.
        const auto own = parse_semver(app_version);
        if (!own)
            return base::err(UpdateError::make(update_code::INTERNAL, "当前版本号不是 semver"));
        if (*minimum > *own) {
            return base::err(UpdateError::source("这份更新需要 Tolm " + *manifest->min_app_version +
                                                 " 或更高版本，请先升级应用"));
        }
    }

    // Yanked releases and other platforms included: one untrusted address condemns the whole document.
    for (const UpdateRelease& r : manifest->releases) {
        if (!address_is_trusted(r.url))
            return base::err(UpdateError::source("更新信息里的下载地址不可信，已停止"));
    }

    VerifiedManifest verified;
    // Moved from only now, after the last check has read them. The caller's buffer is only viewed,
    // so the bytes are copied.
    verified.manifest = std::move(*manifest);
    verified.envelope = std::move(*envelope);
    verified.bytes = std::string(bytes);
    return verified;
}

UpdateResult<VerifiedManifest> verify_envelope(std::string_view bytes, const std::vector<TrustedKey>& keys) {
    return verify_envelope(bytes, keys, base::now_ms());
}

UpdateResult<base::Url> checked_url(std::string_view text) {
    auto url = base::parse_url(text);
    if (!url)
        return base::err(UpdateError::source("地址无效：" + url.error().message()));
    if (url->scheme != "https")
        return base::err(UpdateError::source("更新地址必须是 HTTPS"));
    if ((url->user && !url->user->empty()) || url->password) {
        return base::err(UpdateError::source("更新地址不能包含凭据"));
    }
    return std::move(*url);
}

}  // namespace tolm::runtime
