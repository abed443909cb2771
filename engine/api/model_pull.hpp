// Reading the catalogue's records in one pass over base's pull JsonReader, without a tree: strings and
// numbers go straight into the records and skipped members are stored nowhere. Errors carry the record
// readers' texts ("missing field `id`", "invalid type: string, expected f64", ...) and read_json adds the
// line and column. Internal to the catalogue.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "engine/api/model_records.hpp"

namespace ostrel::api::pull {

using tolm::base::JsonReader;

// The reader with one key buffer per nesting level, so member names are read without allocating. A deque:
// a buffer handed out stays where it is while deeper levels add theirs.
class Pull {
  public:
    explicit Pull(JsonReader& reader) : r(reader) {}
    JsonReader& r;
    std::string& key_buffer() {
        if (depth_ == keys_.size())
            keys_.emplace_back().reserve(32);
        return keys_[depth_++];
    }
    void release_key_buffer() { --depth_; }

  private:
    std::deque<std::string> keys_;
    std::size_t depth_ = 0;
};

[[noreturn]] void fail(Pull& p, std::string message);
// Consumes the next value and fails with "invalid type: {kind}, expected {expected}".
[[noreturn]] void fail_invalid_type(Pull& p, std::string_view expected);

// Consumes a null and returns true, or consumes nothing.
bool take_null(Pull& p);

void read_string(Pull& p, std::string& out);
void read_bool(Pull& p, bool& out);
void read_f64(Pull& p, double& out);
void read_u64(Pull& p, std::uint64_t& out);
void read_json_value(Pull& p, nlohmann::json& out);

// null gives nullopt; anything else goes to `read`.
template <class T, class Read>
void read_optional(Pull& p, std::optional<T>& out, Read read) {
    if (take_null(p)) {
        out.reset();
        return;
    }
    T value{};
    read(p, value);
    out = std::move(value);
}
inline void read_opt_string(Pull& p, std::optional<std::string>& out) {
    read_optional(p, out, read_string);
}
inline void read_opt_u64(Pull& p, std::optional<std::uint64_t>& out) {
    read_optional(p, out, read_u64);
}
inline void read_opt_f64(Pull& p, std::optional<double>& out) {
    read_optional(p, out, read_f64);
}

// An object with any keys (a repeated key calls `entry` again); other kinds: "expected a map".
template <class Entry>
void read_map(Pull& p, Entry entry) {
    if (!p.r.begin_object())
        fail_invalid_type(p, "a map");
    std::string& key = p.key_buffer();
    while (p.r.next_member(key))
        entry(key);
    p.release_key_buffer();
}

// An array, element by element; other kinds: "expected a sequence".
template <class Element>
void read_list(Pull& p, Element element) {
    if (!p.r.begin_array())
        fail_invalid_type(p, "a sequence");
    while (p.r.next_element())
        element();
}

void read_string_list(Pull& p, std::vector<std::string>& out);
void read_json_map(Pull& p, std::map<std::string, nlohmann::json>& out);
void read_string_map(Pull& p, std::map<std::string, std::string>& out);

// One field of a record: its JSON key, whether it must be there, and how its value is read.
template <class R>
struct Field {
    std::string_view key;
    bool required;
    void (*read)(Pull&, R&);
};

// A field reader for one member of R: `Read` applied to `r.*Member`.
template <auto Member, auto Read, class R>
void field_of(Pull& p, R& r) {
    Read(p, r.*Member);
}

// A record from an object (members in any order, unknown keys skipped, a known key twice refused, required
// fields checked in declaration order after the closing brace) or from an array of its values in
// declaration order (at least `min_array` of them, at most one per field). Other kinds fail with
// "invalid type: ..., expected {name}"; a short array with "invalid length {n}, expected {array_name}".
template <class R, std::size_t N>
void read_record(Pull& p, R& out, const Field<R> (&fields)[N], std::string_view name,
                 std::string_view array_name, std::size_t min_array);

// ---- the records of the catalogue ----

void read_status(Pull& p, ModelStatus& out);
void read_modality(Pull& p, Modality& out);
void read_modality_list(Pull& p, std::vector<Modality>& out);
void read_interleaved(Pull& p, InterleavedReasoning& out);
void read_cost_tier(Pull& p, CostTier& out);
void read_tiers(Pull& p, std::vector<CostTier>& out);
// A price set; `Names` gives the record's texts in errors (the catalogue document's set is "struct QmCost").
struct CostBreakdownNames {
    static constexpr std::string_view kName = "struct CostBreakdown";
    static constexpr std::string_view kArrayName = "struct CostBreakdown with 9 elements";
};
struct QmCostNames {
    static constexpr std::string_view kName = "struct QmCost";
    static constexpr std::string_view kArrayName = "struct QmCost with 9 elements";
};
template <class Names>
void read_price_set(Pull& p, CostBreakdown& out);
void read_cost_breakdown(Pull& p, CostBreakdown& out);
void read_experimental_mode(Pull& p, ExperimentalMode& out);
void read_provider_override(Pull& p, ProviderOverride& out);
void read_opt_interleaved(Pull& p, std::optional<InterleavedReasoning>& out);
void read_opt_override(Pull& p, std::optional<ProviderOverride>& out);

// ---- implementation ----

void fail_duplicate(Pull& p, std::string_view key);
void fail_missing(Pull& p, std::string_view key);
void fail_length(Pull& p, std::size_t count, std::string_view expected);

template <class R, std::size_t N>
void read_record(Pull& p, R& out, const Field<R> (&fields)[N], std::string_view name,
                 std::string_view array_name, std::size_t min_array) {
    static_assert(N <= 32);
    JsonReader& r = p.r;
    if (r.begin_object()) {
        std::uint32_t seen = 0;
        std::string& key = p.key_buffer();
        while (r.next_member(key)) {
            std::size_t i = 0;
            while (i < N && fields[i].key != key)
                ++i;
            if (i == N)
                continue;  // unknown: read_json skips the value
            if (seen & (1u << i))
                fail_duplicate(p, fields[i].key);
            seen |= 1u << i;
            fields[i].read(p, out);
        }
        p.release_key_buffer();
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !(seen & (1u << i)))
                fail_missing(p, fields[i].key);
        return;
    }
    if (r.begin_array()) {
        std::size_t count = 0;
        while (r.next_element()) {
            if (count == N)
                fail_length(p, count + 1, array_name);
            fields[count].read(p, out);
            ++count;
        }
        if (count < min_array)
            fail_length(p, count, array_name);
        return;
    }
    fail_invalid_type(p, name);
}

}  // namespace ostrel::api::pull
