// The one-row metadata of the cached free-node list (table seed_cache); the list itself lives in the
// secret store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/store/conn.hpp"
#include "src/store/error.hpp"

namespace tolm::store::seed_cache {

struct SeedCacheRow {
    std::string content_sha256;
    std::optional<std::string> etag;
    std::optional<std::string> etag_source;
    std::optional<std::string> source_version;
    std::optional<std::string> source_updated_at;  // the source's own time text
    std::int64_t node_count = 0;
    std::int64_t fetched_at = 0;
    std::int64_t checked_at = 0;

    friend bool operator==(const SeedCacheRow&, const SeedCacheRow&) = default;
};

StoreResult<std::optional<SeedCacheRow>> load(Conn& conn);
// Writes the row, replacing every column of an existing one.
StoreResult<void> save(Conn& conn, const SeedCacheRow& row);
// Sets checked_at and, where given, etag and etag_source; without a row nothing changes.
StoreResult<void> touch(Conn& conn, std::int64_t checked_at, const std::optional<std::string>& etag,
                        const std::optional<std::string>& etag_source);

}  // namespace tolm::store::seed_cache
