// Test-only: a loopback HTTPS update host for proxy-core upgrades and a world whose service object trusts it.
// The host publishes a signed manifest whose one release is the stand-in core patched to report a newer
// version; the shipped core is the stand-in as built, signed with a key made for the test.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "src/runtime/updates_pipeline_test_support.hpp"
#include "src/services/services_test_support.hpp"
#include "testing/ed25519_key.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"

namespace tolm::services::test {

class SignedUpdateHost {
  public:
    SignedUpdateHost() : server(ca) {
        namespace release = runtime::release_test;
        shipped = release::standin_version();
        next = release::bumped(shipped);
        const std::filesystem::path core = resources.path() / "runtime" / "sing-box";
        std::filesystem::create_directories(core.parent_path());
        std::filesystem::copy_file(testing::standin_core(), core);
        release::sign_file(core_key, core);
        WorldOptions o;
        o.installer.resources_dir = resources.path();
        o.installer.signature.trusted_keys = core_key.public_hex();
        o.updates.updates_host = "127.0.0.1:" + std::to_string(server.port());
        o.updates.ca_file = ca.ca_file().string();
        o.updates.trusted_keys = "test=" + manifest_key.public_hex();
        w = std::make_unique<World>(o);
    }

    // The release of `next`, packed and signed.
    std::string release_archive() { return runtime::release_test::pack_release(work.path(), next, core_key); }

    // A signed manifest naming one release of `next` served at `path`.
    void publish(const std::string& path, const std::string& archive) {
        const std::string payload = nlohmann::json{{"schema", 1},
                                                   {"generated_at", base::format_rfc3339(base::now_ms())},
                                                   {"releases",
                                                    {{{"version", next},
                                                      {"platform", "linux"},
                                                      {"arch", "x86_64"},
                                                      {"url", server.url(path)},
                                                      {"sha256", base::sha256_hex(archive)},
                                                      {"size", archive.size()}}}}}
                                        .dump();
        server.on("GET", "/runtime/manifest-v1.json",
                  testing::ScriptedResponse::json(
                      200, nlohmann::json{{"payload", base::base64::encode(payload)},
                                          {"sig", base::base64::encode(manifest_key.sign(payload))},
                                          {"key_id", "test"}}
                               .dump()));
    }

    testing::TestCa ca;
    testing::ScriptedHttpServer server;
    testing::TempDir resources;
    testing::TempDir work;
    testing::Ed25519Key core_key;
    testing::Ed25519Key manifest_key;
    std::string shipped;
    std::string next;
    std::unique_ptr<World> w;
};

}  // namespace tolm::services::test
