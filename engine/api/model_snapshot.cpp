/*
 * Turns the catalogue's JSON text into the provider and model entries a registry is filled from.
 * The read functions form a tree that mirrors the document: read_snapshot_document walks the outer
 * map, and the readers below it fill plain records through tables of field names.
 * parse_snapshot_bytes then renames and adjusts providers, has convert_model build an entry for
 * each model, and last of all lets expand_experimental_modes add entries for the modes. That step
 * has to come last because it copies finished entries and may replace some of them. A parse
 * failure yields no result and one warning.
 */
#include "engine/api/model_snapshot.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <limits>
#include <utility>

#include "base/json_pull.hpp"
#include "base/log.hpp"
#include "engine/api/model_pull.hpp"

namespace ostrel::api {

namespace {

constexpr std::string_view kModelSnapshotLog = "ostrel_api::model_registry";

}  // namespace

namespace pull {
namespace {

void read_qm_cost(Pull& p, qm::QmCost& out) {
    read_price_set<QmCostNames>(p, out);
}

// Null and a missing key both leave the optional empty, and later stages rely on that: a model
// without cost gets an empty price set, a mode without cost keeps its base's prices.
void read_opt_qm_cost(Pull& p, std::optional<qm::QmCost>& out) {
    read_optional(p, out, read_qm_cost);
}

void read_opt_status(Pull& p, std::optional<ModelStatus>& out) {
    read_optional(p, out, read_status);
}

void read_modalities(Pull& p, qm::Modalities& out) {
    static constexpr Field<qm::Modalities> kFields[] = {
        {"input", false, field_of<&qm::Modalities::input, read_modality_list>},
        {"output", false, field_of<&qm::Modalities::output, read_modality_list>},
    };
    read_record(p, out, kFields, "struct Modalities", "struct Modalities with 2 elements", 0);
}

void read_opt_modalities(Pull& p, std::optional<qm::Modalities>& out) {
    read_optional(p, out, read_modalities);
}

void read_limit(Pull& p, qm::QmLimit& out) {
    static constexpr Field<qm::QmLimit> kFields[] = {
        {"context", false, field_of<&qm::QmLimit::context, read_opt_u64>},
        {"input", false, field_of<&qm::QmLimit::input, read_opt_u64>},
        {"output", false, field_of<&qm::QmLimit::output, read_opt_u64>},
    };
    read_record(p, out, kFields, "struct QmLimit", "struct QmLimit with 3 elements", 3);
}

void read_opt_limit(Pull& p, std::optional<qm::QmLimit>& out) {
    read_optional(p, out, read_limit);
}

void read_mode_provider(Pull& p, qm::QmExperimentalProvider& out) {
    // Header values must be strings and a number is refused, while the body takes JSON values as
    // they come.
    static constexpr Field<qm::QmExperimentalProvider> kFields[] = {
        {"body", false, field_of<&qm::QmExperimentalProvider::body, read_json_map>},
        {"headers", false, field_of<&qm::QmExperimentalProvider::headers, read_string_map>},
    };
    read_record(p, out, kFields, "struct QmExperimentalProvider",
                "struct QmExperimentalProvider with 2 elements", 0);
}

void read_opt_mode_provider(Pull& p, std::optional<qm::QmExperimentalProvider>& out) {
    read_optional(p, out, read_mode_provider);
}

void read_mode(Pull& p, qm::QmExperimentalMode& out) {
    static constexpr Field<qm::QmExperimentalMode> kFields[] = {
        {"cost", false, field_of<&qm::QmExperimentalMode::cost, read_opt_qm_cost>},
        {"provider", false, field_of<&qm::QmExperimentalMode::provider, read_opt_mode_provider>},
    };
    read_record(p, out, kFields, "struct QmExperimentalMode", "struct QmExperimentalMode with 2 elements", 2);
}

void read_modes(Pull& p, std::map<std::string, qm::QmExperimentalMode>& out) {
    out.clear();
    // The callback has to consume exactly the value that belongs to the key, because the reader is
    // left positioned for the next one.
    read_map(p, [&](const std::string& name) {
        qm::QmExperimentalMode mode;
        read_mode(p, mode);
        // A repeated name replaces the earlier mode instead of failing. The ordered map also fixes
        // the order in which modes are expanded later.
        out.insert_or_assign(name, std::move(mode));
    });
}

void read_experimental(Pull& p, qm::QmExperimental& out) {
    static constexpr Field<qm::QmExperimental> kFields[] = {
        {"modes", false, field_of<&qm::QmExperimental::modes, read_modes>},
    };
    read_record(p, out, kFields, "struct QmExperimental", "struct QmExperimental with 1 element", 0);
}

void read_opt_experimental(Pull& p, std::optional<qm::QmExperimental>& out) {
    read_optional(p, out, read_experimental);
}

void read_model(Pull& p, qm::Model& out) {
    // The second column marks required fields. A missing optional field keeps the value its member
    // was constructed with, which is how temperature ends up true by default. The plain flags
    // accept true or false but not null.
    static constexpr Field<qm::Model> kFields[] = {
        {"id", true, field_of<&qm::Model::id, read_string>},
        {"name", true, field_of<&qm::Model::name, read_string>},
        {"family", false, field_of<&qm::Model::family, read_opt_string>},
        {"status", false, field_of<&qm::Model::status, read_opt_status>},
        {"release_date", false, field_of<&qm::Model::release_date, read_opt_string>},
        {"last_updated", false, field_of<&qm::Model::last_updated, read_opt_string>},
        {"knowledge", false, field_of<&qm::Model::knowledge, read_opt_string>},
        {"open_weights", false, field_of<&qm::Model::open_weights, read_bool>},
        {"attachment", false, field_of<&qm::Model::attachment, read_bool>},
        {"temperature", false, field_of<&qm::Model::temperature, read_bool>},
        {"tool_call", false, field_of<&qm::Model::tool_call, read_bool>},
        {"reasoning", false, field_of<&qm::Model::reasoning, read_bool>},
        {"structured_output", false, field_of<&qm::Model::structured_output, read_bool>},
        {"interleaved", false, field_of<&qm::Model::interleaved, read_opt_interleaved>},
        {"modalities", false, field_of<&qm::Model::modalities, read_opt_modalities>},
        {"cost", false, field_of<&qm::Model::cost, read_opt_qm_cost>},
        {"limit", false, field_of<&qm::Model::limit, read_opt_limit>},
        {"provider", false, field_of<&qm::Model::provider, read_opt_override>},
        {"experimental", false, field_of<&qm::Model::experimental, read_opt_experimental>},
    };
    read_record(p, out, kFields, "struct Model", "struct Model with 19 elements", 2);
}

void read_models(Pull& p, std::map<std::string, qm::Model>& out) {
    out.clear();
    read_map(p, [&](const std::string& id) {
        // A fresh record per model, so a repeated id replaces the earlier model whole and inherits
        // none of its fields.
        qm::Model model;
        read_model(p, model);
        out.insert_or_assign(id, std::move(model));
    });
}

void read_provider(Pull& p, qm::Provider& out) {
    // Row order matters as well as the names: a provider may also be written as an array read by
    // position, so ["other","Name"] gives id and name.
    static constexpr Field<qm::Provider> kFields[] = {
        {"id", true, field_of<&qm::Provider::id, read_string>},
        {"name", true, field_of<&qm::Provider::name, read_string>},
        {"env", false, field_of<&qm::Provider::env, read_string_list>},
        {"api", false, field_of<&qm::Provider::api, read_opt_string>},
        {"npm", false, field_of<&qm::Provider::npm, read_opt_string>},
        {"doc", false, field_of<&qm::Provider::doc, read_opt_string>},
        {"models", false, field_of<&qm::Provider::models, read_models>},
    };
    read_record(p, out, kFields, "struct Provider", "struct Provider with 7 elements", 2);
}

}  // namespace
}  // namespace pull

namespace {

// Exact matches on the stored id; parse_snapshot_bytes uses this to decide whether to cut "/v1"
// from the address.
bool is_minimax(std::string_view id) {
    return id == "minimax" || id == "minimax-cn" || id == "minimax-coding-plan" ||
           id == "minimax-cn-coding-plan";
}

// The mode name with its first character upper-cased by the full Unicode mapping.
std::string title_case(std::string_view name) {
    if (name.empty())
        return {};
    std::int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(name.data()), i, static_cast<std::int32_t>(name.size()), c);
    // U8_NEXT gives a negative value for ill-formed UTF-8; the name is then returned untouched.
    if (c < 0)
        return std::string(name);
    // Two UTF-16 units hold any code point, as a surrogate pair at most.
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, c);
    // Upper-casing can lengthen the text: U+00DF becomes "SS". Full mappings yield at most three
    // code points, so eight units are enough.
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t upper_len = u_strToUpper(upper, 8, src, src_len, "", &status);
    if (U_FAILURE(status))
        return std::string(name);
    std::string out;
    std::int32_t j = 0;
    // Goes back to UTF-8 by code point rather than by unit, so that a surrogate pair becomes one
    // sequence.
    while (j < upper_len) {
        UChar32 u = 0;
        U16_NEXT(upper, j, upper_len, u);
        std::uint8_t buf[U8_MAX_LENGTH];
        std::int32_t n = 0;
        U8_APPEND_UNSAFE(buf, n, u);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    // i is the byte length of the first character, so the rest follows unchanged: for U+00DF and
    // "peed", i is 2 and the result is "SSpeed".
    out.append(name.substr(static_cast<std::size_t>(i)));
    return out;
}

// The price set and the four prices the entry repeats beside it, which always agree for entries built here.
void set_cost(ModelEntry& e, CostBreakdown cost) {
    // The move comes first and the four prices are then read from e.cost, because the parameter no
    // longer holds them.
    e.cost = std::move(cost);
    e.cost_input = e.cost.input;
    e.cost_output = e.cost.output;
    e.cost_cache_read = e.cost.cache_read;
    e.cost_cache_write = e.cost.cache_write;
}

// Takes both ids from the caller, that is from the document's keys, and ignores m.id. The record
// is consumed: its texts and lists are moved out.
ModelEntry convert_model(const std::string& provider_id, const std::string& model_id, qm::Model&& m) {
    ModelEntry e;
    e.info.id = model_id;
    e.info.provider_id = ProviderId{provider_id};
    e.info.name = std::move(m.name);
    // Absent and null limits both give 4096, while a stated value is clamped to 32 bits:
    // 99999999999 becomes 4294967295.
    e.info.context_window = m.limit && m.limit->context ? saturate_u32(*m.limit->context) : 4096;
    e.info.max_output_tokens = m.limit && m.limit->output ? saturate_u32(*m.limit->output) : 4096;
    // Copied, not moved, because the same text is moved into the entry further down; swapping the
    // two would leave this one empty.
    e.info.release_date = m.release_date;
    if (m.status) {
        std::string lower(model_status_display(*m.status));
        // Lowers the display name's leading ASCII capital by its offset in the alphabet, so
        // "Deprecated" becomes "deprecated".
        lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
        e.info.status = std::move(lower);
    }
    e.family = std::move(m.family);
    e.status = m.status.value_or(ModelStatus::Active);
    e.release_date = std::move(m.release_date);
    e.last_updated = std::move(m.last_updated);
    e.knowledge = std::move(m.knowledge);
    e.open_weights = m.open_weights;
    e.tool_calling = m.tool_call;
    e.reasoning = m.reasoning;
    e.structured_output = m.structured_output;
    e.temperature = m.temperature;
    e.attachment = m.attachment;
    e.interleaved = std::move(m.interleaved);
    // Tests for the record, not for its contents: an empty record gives empty lists, and just a
    // missing one means text.
    if (m.modalities) {
        e.modalities_input = std::move(m.modalities->input);
        e.modalities_output = std::move(m.modalities->output);
    } else {
        e.modalities_input = {Modality::Text};
        e.modalities_output = {Modality::Text};
    }
    set_cost(e, m.cost ? std::move(*m.cost) : CostBreakdown{});
    e.provider_override = std::move(m.provider);
    if (m.experimental) {
        for (auto& [name, mode] : m.experimental->modes) {
            ExperimentalMode converted;
            // Stays optional, so expansion can tell a mode without prices from one that has them.
            converted.cost = std::move(mode.cost);
            if (mode.provider) {
                converted.provider_body = std::move(mode.provider->body);
                converted.provider_headers = std::move(mode.provider->headers);
            }
            e.experimental_modes.emplace(name, std::move(converted));
        }
    }
    return e;
}

void expand_experimental_modes(ModelEntryMap& entries) {
    // New entries are gathered first and inserted after the loop. Inserting at once could
    // overwrite a base entry not yet visited and lose its modes, or change the map while it is
    // being walked.
    std::vector<ModelEntry> added;
    for (const auto& [key, base] : entries) {
        for (const auto& [name, mode] : base.experimental_modes) {
            ModelEntry e = base;
            e.info.id = base.info.id + "-" + name;
            e.info.name = base.info.name + " " + title_case(name);
            // Goes through set_cost so that the four repeated prices follow the merged set;
            // without a cost the copy already has the base's.
            if (mode.cost)
                set_cost(e, merge_cost(base.cost, *mode.cost));
            if (!mode.provider_body.empty()) {
                // A mode's body replaces the base's options as a whole instead of adding to them;
                // headers below follow the same rule.
                e.options.clear();
                for (const auto& [k, v] : mode.provider_body)
                    e.options.insert_or_assign(snake_to_camel(k), v);
            }
            if (!mode.provider_headers.empty())
                e.headers = mode.provider_headers;
            e.experimental_modes.clear();
            added.push_back(std::move(e));
        }
    }
    for (auto& e : added) {
        std::string key = e.info.provider_id.id + "/" + e.info.id;
        // Assigns rather than inserts, so a derived entry takes the place of a catalogue model
        // with the same key.
        entries.insert_or_assign(std::move(key), std::move(e));
    }
}

}  // namespace

Result<std::map<std::string, qm::Provider>, tolm::base::JsonError> read_snapshot_document(
    std::string_view bytes) {
    std::map<std::string, qm::Provider> document;
    tolm::base::JsonParseOptions options;
    // Lets the outer maps repeat a key, with the later value kept. The record readers still refuse
    // a repeated known field.
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto read = tolm::base::read_json(
        bytes,
        [&](tolm::base::JsonReader& reader) {
            pull::Pull p(reader);
            pull::read_map(p, [&](const std::string& id) {
                qm::Provider provider;
                pull::read_provider(p, provider);
                document.insert_or_assign(id, std::move(provider));
            });
        },
        options);
    // On failure the providers read so far are dropped with the local map.
    if (!read)
        return tolm::base::err(std::move(read).error());
    return document;
}

std::optional<SnapshotImport> parse_snapshot_bytes(std::string_view bytes) {
    auto document = read_snapshot_document(bytes);
    if (!document) {
        tolm::base::log::warn(kModelSnapshotLog, "public model catalogue snapshot failed to parse: error={}",
                              document.error().to_string());
        return std::nullopt;
    }
    SnapshotImport out;
    for (auto& [member, provider] : *document) {
        // Done before anything is keyed, so the provider record, the entry keys and each entry's
        // provider id agree. Should the document hold both names, the map visits "opencode" first
        // and the record under "opencode-zen" replaces it, while models that just one of them
        // lists are kept.
        std::string id = member == "opencode" ? std::string("opencode-zen") : member;
        ProviderEntry entry{id,
                            std::move(provider.name),
                            std::move(provider.env),
                            std::move(provider.api),
                            std::move(provider.npm),
                            std::move(provider.doc)};
        if (is_minimax(id) && entry.api && entry.api->ends_with("/v1"))
            entry.api->resize(entry.api->size() - 3);
        out.providers.insert_or_assign(id, std::move(entry));
        for (auto& [model_id, model] : provider.models)
            out.entries.insert_or_assign(id + "/" + model_id, convert_model(id, model_id, std::move(model)));
    }
    expand_experimental_modes(out.entries);
    return out;
}

}  // namespace ostrel::api
