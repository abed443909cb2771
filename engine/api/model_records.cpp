/*
 * Gives the catalogue's records their behaviour: deep copies and comparison of price sets, merging
 * of one price set over another, status text in both directions, and the readers that fill each
 * record from JSON. A reader either walks a table of field rows through read_record or, where JSON
 * allows several shapes, looks at the next value and branches. Price sets nest: read_price_set
 * reaches read_long_context, which allocates a second set and calls read_price_set again with the
 * same Names. Every reader works on the Pull it is handed, so each must take its own value from
 * the stream before the next one runs.
 */
#include "engine/api/model_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/json_record.hpp"
#include "engine/api/model_pull.hpp"

namespace ostrel::api {

std::string_view model_status_display(ModelStatus status) {
    switch (status) {
        case ModelStatus::Active:
            return "Active";
        case ModelStatus::Beta:
            return "Beta";
        case ModelStatus::Alpha:
            return "Alpha";
        case ModelStatus::Deprecated:
            return "Deprecated";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast; it shows
    // as Active.
    return "Active";
}

// Written out because the unique_ptr member rules out a default copy. Copying the nested set runs
// this constructor again, so a set inside a set is duplicated too and no two records share one. A
// new field has to be added here by hand, and likewise in operator== and merge_cost.
CostBreakdown::CostBreakdown(const CostBreakdown& other)
    : input(other.input),
      output(other.output),
      cache_read(other.cache_read),
      cache_write(other.cache_write),
      input_audio(other.input_audio),
      output_audio(other.output_audio),
      reasoning(other.reasoning),
      tiers(other.tiers),
      context_over_200k(other.context_over_200k ? std::make_unique<CostBreakdown>(*other.context_over_200k)
                                                : nullptr) {}

CostBreakdown& CostBreakdown::operator=(const CostBreakdown& other) {
    if (this != &other) {
        // The full copy is made before anything in *this changes, so an allocation failure leaves
        // the old value whole. It also makes assigning a record from its own context_over_200k
        // work: the source is copied before the move releases it.
        CostBreakdown copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool CostBreakdown::operator==(const CostBreakdown& other) const {
    if (input != other.input || output != other.output || cache_read != other.cache_read ||
        cache_write != other.cache_write || input_audio != other.input_audio ||
        output_audio != other.output_audio || reasoning != other.reasoning || tiers != other.tiers)
        return false;
    // Two absent sets are equal, and one absent against one present is not. Past this point both
    // pointers are set, so they can be dereferenced and the sets compared by value, not by
    // address.
    if (!context_over_200k || !other.context_over_200k)
        return !context_over_200k && !other.context_over_200k;
    return *context_over_200k == *other.context_over_200k;
}

bool ModelEntry::vision() const {
    return std::find(modalities_input.begin(), modalities_input.end(), Modality::Image) !=
           modalities_input.end();
}

// 4294967295 passes through unchanged, and 4294967296 becomes 4294967295 where a plain cast would
// give 0.
std::uint32_t saturate_u32(std::uint64_t count) {
    return count > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(count);
}

ModelStatus model_status_from_str(std::string_view text) {
    std::string lower(text);
    // Only A to Z are changed, by arithmetic, so the result does not depend on the locale and
    // other bytes stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (lower == "deprecated")
        return ModelStatus::Deprecated;
    if (lower == "alpha")
        return ModelStatus::Alpha;
    if (lower == "beta")
        return ModelStatus::Beta;
    return ModelStatus::Active;
}

// What counts is whether a price is present, not its size: an overlay price of 0 wins. With base
// input 3 and output 15 and an overlay holding only input 0, the result is input 0 and output 15.
// An overlay therefore cannot remove a price.
CostBreakdown merge_cost(const CostBreakdown& base, const CostBreakdown& overlay) {
    CostBreakdown out;
    out.input = overlay.input ? overlay.input : base.input;
    out.output = overlay.output ? overlay.output : base.output;
    out.cache_read = overlay.cache_read ? overlay.cache_read : base.cache_read;
    out.cache_write = overlay.cache_write ? overlay.cache_write : base.cache_write;
    out.input_audio = overlay.input_audio ? overlay.input_audio : base.input_audio;
    out.output_audio = overlay.output_audio ? overlay.output_audio : base.output_audio;
    out.reasoning = overlay.reasoning ? overlay.reasoning : base.reasoning;
    // Tiers are taken as a whole list from one side; single tiers are never matched up or
    // combined.
    out.tiers = overlay.tiers.empty() ? base.tiers : overlay.tiers;
    if (base.context_over_200k && overlay.context_over_200k)
        out.context_over_200k =
            std::make_unique<CostBreakdown>(merge_cost(*base.context_over_200k, *overlay.context_over_200k));
    else if (overlay.context_over_200k)
        out.context_over_200k = std::make_unique<CostBreakdown>(*overlay.context_over_200k);
    else if (base.context_over_200k)
        out.context_over_200k = std::make_unique<CostBreakdown>(*base.context_over_200k);
    return out;
}

// The result is never longer than the input, so one reserve is enough. An underscore is kept when
// no lower-case letter follows: "top_1" and "x_" stay as they are, and "a__b" becomes "a_B". A
// leading one is dropped with the rest, so "_foo" gives "Foo".
std::string snake_to_camel(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_' && i + 1 < text.size() && text[i + 1] >= 'a' && text[i + 1] <= 'z') {
            out.push_back(static_cast<char>(text[i + 1] - 'a' + 'A'));
            // Steps over the letter already written in upper case.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

namespace pull {

namespace {

// Reads an enum written either as a bare string or as an object with one member whose value is
// null. The position of the word in `names` is cast straight to the enum, so `names` must list the
// enumerators in order from 0. Matching is exact: "Beta" is an unknown variant here, though
// model_status_from_str accepts it.
template <class E, std::size_t N>
void read_unit_enum(Pull& p, E& out, const std::array<std::string_view, N>& names) {
    auto pick = [&](const std::string& word) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == word) {
                out = static_cast<E>(i);
                return;
            }
        }
        fail(p, tolm::base::json_unknown_variant(word, names, {}).message);
    };
    if (p.r.peek() == JsonReader::Type::String) {
        std::string& word = p.key_buffer();
        p.r.read_string(word);
        pick(word);
        p.release_key_buffer();
        return;
    }
    // {"beta": null}
    if (p.r.begin_object()) {
        // This buffer stays held while the second one below is in use, which is why this branch
        // ends with two releases.
        std::string& word = p.key_buffer();
        if (!p.r.next_member(word))
            fail(p, "invalid value: map, expected map with a single key");
        pick(word);
        if (!take_null(p))
            fail_invalid_type(p, "unit variant");
        std::string& more = p.key_buffer();
        // A second member means the object does not name one single variant.
        if (p.r.next_member(more))
            fail(p, "invalid value: map, expected map with a single key");
        p.release_key_buffer();
        p.release_key_buffer();
        return;
    }
    fail_invalid_type(p, "variant identifier");
}

// Same order as ModelStatus: "alpha" is at index 2, and so is ModelStatus::Alpha. A new status
// must take the same place in both, and kModalityNames is tied to Modality in the same way.
constexpr std::array<std::string_view, 4> kStatusNames{"active", "beta", "alpha", "deprecated"};
constexpr std::array<std::string_view, 5> kModalityNames{"text", "audio", "image", "video", "pdf"};

void read_condition(Pull& p, CostTierCondition& out) {
    static constexpr Field<CostTierCondition> kFields[] = {
        {"type", true, field_of<&CostTierCondition::type, read_string>},
        {"size", false, field_of<&CostTierCondition::size, read_opt_u64>},
    };
    read_record(p, out, kFields, "struct CostTierCondition", "struct CostTierCondition with 2 elements", 1);
}

void read_opt_cost(Pull& p, std::optional<CostBreakdown>& out) {
    read_optional(p, out, read_cost_breakdown);
}

template <class Names>
void read_long_context(Pull& p, std::unique_ptr<CostBreakdown>& out) {
    if (take_null(p)) {
        // An explicit null clears a set that was there before.
        out.reset();
        return;
    }
    out = std::make_unique<CostBreakdown>();
    read_price_set<Names>(p, *out);
}

}  // namespace

void read_status(Pull& p, ModelStatus& out) {
    read_unit_enum(p, out, kStatusNames);
}

void read_modality(Pull& p, Modality& out) {
    read_unit_enum(p, out, kModalityNames);
}

void read_modality_list(Pull& p, std::vector<Modality>& out) {
    // Emptied first, so reading into a used vector replaces its contents instead of adding to
    // them.
    out.clear();
    read_list(p, [&] { read_modality(p, out.emplace_back()); });
}

// Accepts a bool, or an object with exactly one usable "field" string. {"field": "x"} gives
// Form::Field with flag false and field "x". Everything else ends in the same untagged message,
// whatever the cause.
void read_interleaved(Pull& p, InterleavedReasoning& out) {
    constexpr std::string_view kUntagged =
        "data did not match any variant of untagged enum InterleavedReasoning";
    JsonReader::Type type = p.r.peek();
    if (type == JsonReader::Type::Bool) {
        // Resets form and field, so nothing from an earlier Field value remains beside the flag.
        out = InterleavedReasoning{};
        read_bool(p, out.flag);
        return;
    }
    if (type != JsonReader::Type::Object) {
        p.r.skip();
        fail(p, std::string(kUntagged));
    }
    bool found = false;
    bool usable = true;
    std::string field;
    read_map(p, [&](const std::string& key) {
        if (key != "field")
            return;
        // A second "field" key, or one that is not a string, only marks the object unusable here;
        // the failure is reported after the whole map has been read.
        if (found || !p.r.read_string(field))
            usable = false;
        found = true;
    });
    if (!found || !usable)
        fail(p, std::string(kUntagged));
    out = InterleavedReasoning{InterleavedReasoning::Form::Field, false, std::move(field)};
}

void read_tiers(Pull& p, std::vector<CostTier>& out) {
    out.clear();
    read_list(p, [&] { read_cost_tier(p, out.emplace_back()); });
}

// The prices may be missing, but a tier without its "tier" condition is rejected. The element
// count in the text matches the number of rows, so a new row means changing both.
void read_cost_tier(Pull& p, CostTier& out) {
    static constexpr Field<CostTier> kFields[] = {
        {"input", false, field_of<&CostTier::input, read_opt_f64>},
        {"output", false, field_of<&CostTier::output, read_opt_f64>},
        {"cache_read", false, field_of<&CostTier::cache_read, read_opt_f64>},
        {"cache_write", false, field_of<&CostTier::cache_write, read_opt_f64>},
        {"input_audio", false, field_of<&CostTier::input_audio, read_opt_f64>},
        {"output_audio", false, field_of<&CostTier::output_audio, read_opt_f64>},
        {"reasoning", false, field_of<&CostTier::reasoning, read_opt_f64>},
        {"tier", true, field_of<&CostTier::tier, read_condition>},
    };
    read_record(p, out, kFields, "struct CostTier", "struct CostTier with 8 elements", 8);
}

// No row is required, so an empty object is a valid set with no prices. Names supplies the wording
// for errors and is passed on to the nested long-context set.
template <class Names>
void read_price_set(Pull& p, CostBreakdown& out) {
    static constexpr Field<CostBreakdown> kFields[] = {
        {"input", false, field_of<&CostBreakdown::input, read_opt_f64>},
        {"output", false, field_of<&CostBreakdown::output, read_opt_f64>},
        {"cache_read", false, field_of<&CostBreakdown::cache_read, read_opt_f64>},
        {"cache_write", false, field_of<&CostBreakdown::cache_write, read_opt_f64>},
        {"input_audio", false, field_of<&CostBreakdown::input_audio, read_opt_f64>},
        {"output_audio", false, field_of<&CostBreakdown::output_audio, read_opt_f64>},
        {"reasoning", false, field_of<&CostBreakdown::reasoning, read_opt_f64>},
        {"tiers", false, field_of<&CostBreakdown::tiers, read_tiers>},
        {"context_over_200k", false, field_of<&CostBreakdown::context_over_200k, read_long_context<Names>>},
    };
    read_record(p, out, kFields, Names::kName, Names::kArrayName, 7);
}
// The template's body is in this source file, so other source files can link only against the
// instantiations named here; another Names type needs its own line.
template void read_price_set<CostBreakdownNames>(Pull&, CostBreakdown&);
template void read_price_set<QmCostNames>(Pull&, CostBreakdown&);

void read_cost_breakdown(Pull& p, CostBreakdown& out) {
    read_price_set<CostBreakdownNames>(p, out);
}

void read_experimental_mode(Pull& p, ExperimentalMode& out) {
    static constexpr Field<ExperimentalMode> kFields[] = {
        {"cost", false, field_of<&ExperimentalMode::cost, read_opt_cost>},
        {"provider_body", false, field_of<&ExperimentalMode::provider_body, read_json_map>},
        {"provider_headers", false, field_of<&ExperimentalMode::provider_headers, read_string_map>},
    };
    read_record(p, out, kFields, "struct ExperimentalMode", "struct ExperimentalMode with 3 elements", 1);
}

void read_provider_override(Pull& p, ProviderOverride& out) {
    static constexpr Field<ProviderOverride> kFields[] = {
        {"npm", false, field_of<&ProviderOverride::npm, read_opt_string>},
        {"api", false, field_of<&ProviderOverride::api, read_opt_string>},
    };
    read_record(p, out, kFields, "struct ProviderOverride", "struct ProviderOverride with 2 elements", 2);
}

void read_opt_interleaved(Pull& p, std::optional<InterleavedReasoning>& out) {
    read_optional(p, out, read_interleaved);
}

void read_opt_override(Pull& p, std::optional<ProviderOverride>& out) {
    read_optional(p, out, read_provider_override);
}

}  // namespace pull

}  // namespace ostrel::api
