// The control plane's server catalog: the regions a server can be bought in and the plans with their prices.
// `fetch_catalog` asks for it (no access token: it can be read before signing in), `parse_catalog` checks
// every region and plan. Nothing is kept between calls; every fetch is one request with a client of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolm::control_plane::catalog {

struct Region {
    std::string id;
    std::string name;
    std::string continent;  // "asia", "europe", "africa", "oceania", "north_america" or "south_america"
};

struct Plan {
    std::string id;
    std::string label;
    double hourly_usd = 0;
    double monthly_usd = 0;
    std::int64_t daily_price_cents = 0;
    std::int64_t transfer_gib = 0;
    std::vector<std::string> regions;  // ids of regions of the same catalog
};

struct Catalog {
    std::string currency;
    std::string updated_at;  // the control plane's own time text
    std::vector<Region> regions;
    std::vector<Plan> plans;
};

// The error of a catalog fetch: "INTERNAL", "TIMEOUT", "RATE_LIMITED" or "UPSTREAM_ERROR"; details always
// hold "reason", and "status" for a refused status or "endpoint" for a transport failure.
struct CatalogError {
    std::string code;
    std::string message;  // for the user
    bool retryable = false;
    nlohmann::json details;

    // A reply that cannot be used: UPSTREAM_ERROR, not retryable, reason "invalid_response".
    static CatalogError invalid(std::string message);
};

template <class T>
using CatalogResult = base::Result<T, CatalogError>;

inline constexpr std::uint64_t kMaxCatalogBytes = 2 * 1024 * 1024;

// Where and how the request goes; the product uses the defaults, tests give their CA.
struct FetchSettings {
    std::chrono::milliseconds timeout{8'000};
    std::optional<std::string> ca_file;
};

// GET {base}/v1/catalog (with "?fresh=1" when `force`), base trimmed of white space and trailing "/".
CatalogResult<Catalog> fetch_catalog(std::string_view base_url, bool force,
                                     const FetchSettings& settings = {});

// Success for 2xx, else the error of that status.
CatalogResult<void> map_status(int status);

// Reads and checks the whole reply text; the first fault is the answer. Texts are kept as received.
CatalogResult<Catalog> parse_catalog(std::string_view text);

// The catalog as the page and the assistant receive it.
nlohmann::json catalog_json(const Catalog& catalog);

}  // namespace tolm::control_plane::catalog
