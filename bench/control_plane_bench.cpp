// The control plane's hot paths: the access token handed to every authenticated call while the stored one
// is fresh, against a bare read of the secret store it comes from (goal: at most 1.3 times that read), and
// the four QR images of an export page (goal: under 50 ms together).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/http.hpp"
#include "base/time.hpp"
#include "src/control_plane/auth.hpp"
#include "src/control_plane/mobile.hpp"
#include "src/secrets/store.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace tolm;

// A secret store on a temporary file, installed for the process, holding a fresh device session.
secrets::SecretsStore& session_store() {
    static testing::TempDir dir;
    static secrets::SecretsStore* store = [] {
        auto made = secrets::SecretsStore::with_machine_id(dir.path() / "secrets.enc", "bench-machine");
        secrets::install_store(std::move(*made));
        const std::string later = base::format_rfc3339(base::now_ms() + 86'400'000);
        (void)control_plane::auth::store_tokens(
            control_plane::auth::TokenSet{"acc_bench", "dev_bench", std::string(43, 'a'), later,
                                          std::string(43, 'r'), later, "email", "bench@example.org"});
        return secrets::installed();
    }();
    return *store;
}

void BM_SecretsGet(benchmark::State& state) {
    auto& store = session_store();
    for (auto _ : state)
        benchmark::DoNotOptimize(store.get(control_plane::auth::kTokensEntry));
}
BENCHMARK(BM_SecretsGet)->Unit(benchmark::kMicrosecond);

void BM_EnsureAccessFresh(benchmark::State& state) {
    session_store();
    const base::HttpClient client;
    const std::string base = "https://127.0.0.1:9";  // never contacted: the stored token is fresh
    for (auto _ : state)
        benchmark::DoNotOptimize(control_plane::auth::ensure_access(base, client, std::nullopt));
}
BENCHMARK(BM_EnsureAccessFresh)->Unit(benchmark::kMicrosecond);

void BM_ExportQrImages(benchmark::State& state) {
    const auto origin = control_plane::mobile::ProfileOrigin::parse("https://api.example.org");
    const std::string token = "mx_" + std::string(43, 'T');
    for (auto _ : state)
        benchmark::DoNotOptimize(control_plane::mobile::build_formats(*origin, token));
}
BENCHMARK(BM_ExportQrImages)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
