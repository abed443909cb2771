/*
 * Builds the model registry in layers and answers lookups on it. The embedded snapshot comes
 * first, then a cache file merged over it, then the configured overrides, which are applied again
 * after the merge because merging replaces entries. Models sit in entries_ under "provider/model"
 * keys and providers in providers_. Lookups range from the exact key in get, through the tolerant
 * search of resolve_entry, to guessing a provider from the model id alone. The readers near the
 * end parse the plain key-to-entry form of the cache.
 */
#include "engine/api/model_registry.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/fs.hpp"
#include "base/json_pull.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "engine/api/model_pull.hpp"
#include "engine/api/model_snapshot.hpp"

namespace ostrel::api {

namespace {

constexpr std::string_view kModelRegistryLog = "ostrel_api::model_registry";
// Entries with a smaller window are passed over by resolve_entry: too small to be a usable answer.
constexpr std::uint32_t kMinUsableContext = 8192;

// Maps alternative provider ids to the ones tried as catalogue keys. An id without an alias comes
// back unchanged, so the result may view the caller's text and must not outlive it.
std::string_view provider_alias(std::string_view id) {
    if (id == "zen" || id == "opencode")
        return "opencode-zen";
    if (id == "qwen")
        return "alibaba";
    if (id == "openai-codex")
        return "codex";
    return id;
}

struct PrefixRow {
    std::string_view prefix;
    std::string_view provider;
};
// The first match wins, but no prefix here begins another, so the order does not matter as it
// stands. The array size must equal the number of rows: a spare row would have an empty prefix,
// which every model id starts with.
constexpr std::array<PrefixRow, 16> kPrefixes{{
    {"claude", "anthropic"},
    {"gpt-", "openai"},
    {"o1", "openai"},
    {"o3", "openai"},
    {"o4", "openai"},
    {"gemini", "google"},
    {"gemma", "google"},
    {"deepseek", "deepseek"},
    {"mistral", "mistral"},
    {"codestral", "mistral"},
    {"pixtral", "mistral"},
    {"grok", "xai"},
    {"command-r", "cohere"},
    {"command-a", "cohere"},
    {"sonar", "perplexity"},
    {"glm-", "zai"},
}};

}  // namespace

ModelRegistry ModelRegistry::create() {
    ModelRegistry registry = from_snapshot(embedded_model_snapshot());
    // A failed parse is not fatal: the caller still gets a registry, just an empty one that the
    // cache or overrides can fill.
    if (registry.entries_.empty() && registry.providers_.empty())
        tolm::base::log::warn(kModelRegistryLog, "Embedded models snapshot failed to parse; registry empty");
    return registry;
}

ModelRegistry ModelRegistry::from_snapshot(std::string_view snapshot) {
    ModelRegistry registry;
    if (auto imported = parse_snapshot_bytes(snapshot)) {
        registry.providers_ = std::move(imported->providers);
        registry.entries_ = std::move(imported->entries);
        tolm::base::log::debug(kModelRegistryLog,
                               "loaded the public model catalogue snapshot: providers={} models={}",
                               registry.providers_.size(), registry.entries_.size());
    }
    return registry;
}

// Exact and case-sensitive. The model id may hold slashes of its own: provider "a" and model "b/c"
// look up "a/b/c". The pointer refers into entries_, and a later merge overwrites the entry it
// points to in place.
const ModelEntry* ModelRegistry::get(std::string_view provider_id, std::string_view model_id) const {
    std::string key;
    key.reserve(provider_id.size() + 1 + model_id.size());
    key.append(provider_id).append("/").append(model_id);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

// Tries the id as given, then without a repeated provider prefix, then with its own first segment
// as the provider, each under the plain id and its alias. For provider "zen" and model "zen/m" the
// keys tried are "zen/zen/m", "opencode-zen/zen/m", "zen/m" and "opencode-zen/m".
const ModelEntry* ModelRegistry::resolve_entry(std::string_view provider_id,
                                               std::string_view model_id) const {
    std::string_view stripped = model_id;
    // The size test comes first because it makes the index on the next line valid. The slash test
    // keeps provider "ab" from being cut off model "abc/m".
    if (model_id.size() > provider_id.size() && model_id.starts_with(provider_id) &&
        model_id[provider_id.size()] == '/')
        stripped = model_id.substr(provider_id.size() + 1);
    std::array<std::pair<std::string_view, std::string_view>, 3> candidates{
        {{provider_id, model_id}, {provider_id, stripped}, {{}, {}}}};
    // The third slot is still a blank placeholder and is left out of the search unless a slash
    // fills it.
    std::size_t count = 2;
    if (auto slash = stripped.find('/'); slash != std::string_view::npos) {
        candidates[2] = {stripped.substr(0, slash), stripped.substr(slash + 1)};
        count = 3;
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto [p, m] = candidates[i];
        for (std::string_view id : {p, provider_alias(p)}) {
            const ModelEntry* entry = get(id, m);
            // An entry below the minimum does not end the search; a later candidate may still
            // answer. A window of 8192 is accepted and 8191 is not.
            if (entry != nullptr && entry->info.context_window >= kMinUsableContext)
                return entry;
        }
    }
    return nullptr;
}

// Works on bare ids only; one with a slash gives no answer. The prefix table is asked before the
// catalogue, so its provider is returned even if the registry lists the model under another one or
// not at all.
std::optional<std::string> ModelRegistry::find_provider_for_model(std::string_view model_id) const {
    if (model_id.find('/') != std::string_view::npos)
        return std::nullopt;
    for (const auto& row : kPrefixes)
        if (model_id.starts_with(row.prefix))
            return std::string(row.provider);
    // Exact ids get a full pass of their own before the looser one. With "a/foo-mini" and "b/foo"
    // in the registry, "foo" gives b, although a's entry comes first in key order and would match
    // as a prefix.
    for (const auto& [key, entry] : entries_)
        if (entry.info.id == model_id)
            return entry.info.provider_id.id;
    // Either id may be the longer one, so a dated or suffixed name finds its base model and the
    // other way round. The first hit in key order wins.
    for (const auto& [key, entry] : entries_)
        if (std::string_view(entry.info.id).starts_with(model_id) || model_id.starts_with(entry.info.id))
            return entry.info.provider_id.id;
    return std::nullopt;
}

// An incoming entry replaces the old one whole, prices and modalities included, except for the
// optional texts and the status, which fall back to the old values. Entries absent from `incoming`
// are left alone.
void ModelRegistry::merge_entries(ModelEntryMap incoming) {
    for (auto& [key, entry] : incoming) {
        auto old = entries_.find(key);
        if (old != entries_.end()) {
            const ModelEntry& was = old->second;
            auto keep = [](std::optional<std::string>& now, const std::optional<std::string>& before) {
                if (!now)
                    now = before;
            };
            keep(entry.family, was.family);
            keep(entry.release_date, was.release_date);
            keep(entry.last_updated, was.last_updated);
            keep(entry.knowledge, was.knowledge);
            keep(entry.info.release_date, was.info.release_date);
            keep(entry.info.status, was.info.status);
            // Active is also the default, so it cannot be told from a status that was never given.
            // An incoming Active therefore does not clear an older Beta, Alpha or Deprecated.
            if (entry.status == ModelStatus::Active && was.status != ModelStatus::Active)
                entry.status = was.status;
            // Has to come last: `was` refers to this same object, and the old values are gone
            // after the move.
            old->second = std::move(entry);
        } else {
            entries_.emplace(key, std::move(entry));
        }
    }
}

// The cache is optional. A file that cannot be read, is not valid UTF-8 or fits neither format
// leaves the registry as it was, with nothing logged here.
void ModelRegistry::load_cache(const std::filesystem::path& path) {
    auto text = tolm::base::read_file(path);
    if (!text || !tolm::base::utf8::is_valid(*text))
        return;
    auto document = parse_snapshot_bytes(*text);
    // A document that parses but yields no models is not accepted as a snapshot, and the same text
    // is then tried as a plain map of entries. That form carries no providers, so providers_ stays
    // unchanged.
    if (document && !document->entries.empty()) {
        merge_entries(std::move(document->entries));
        for (auto& [id, provider] : document->providers)
            providers_.insert_or_assign(id, std::move(provider));
    } else {
        auto map = read_model_entry_map(*text);
        if (!map)
            return;
        merge_entries(std::move(*map));
    }
    // The merge has just replaced entries whole, overridden fields included, so the overrides must
    // go on again.
    if (!overrides_.empty())
        apply_overrides_to_entries(entries_, overrides_);
}

// Changes only the fields an override gives and creates the entry if the key is unknown. Running
// it twice with the same overrides gives the same entries, so it can follow every load.
void apply_overrides_to_entries(ModelEntryMap& entries, const ModelOverrideMap& overrides) {
    for (const auto& [key, o] : overrides) {
        // Tested before the key, so an override that sets none of these fields is passed over
        // without a warning even when its key is malformed.
        if (!o.context_window && !o.max_output_tokens && !o.name && !o.release_date && !o.status)
            continue;
        auto slash = key.find('/');
        // Both halves must be non-empty, so "m", "/m" and "p/" are skipped. The split is at the
        // first slash: "a/b/c" is provider "a" and model "b/c".
        if (slash == std::string::npos || slash == 0 || slash + 1 == key.size()) {
            tolm::base::log::warn(kModelRegistryLog,
                                  "model override key must be \"provider/model\"; skipping: key={}", key);
            continue;
        }
        std::string provider = key.substr(0, slash);
        std::string model = key.substr(slash + 1);
        auto it = entries.find(key);
        if (it != entries.end()) {
            ModelEntry& e = it->second;
            if (o.context_window)
                e.info.context_window = *o.context_window;
            if (o.max_output_tokens)
                e.info.max_output_tokens = *o.max_output_tokens;
            if (o.name)
                e.info.name = *o.name;
            if (o.release_date) {
                // Release date and status are each held twice, in the entry and in its info, and
                // both copies must change together. The info keeps the status as written, while
                // the entry holds the enum parsed from it.
                e.info.release_date = o.release_date;
                e.release_date = o.release_date;
            }
            if (o.status) {
                e.status = model_status_from_str(*o.status);
                e.info.status = o.status;
            }
            continue;
        }
        ModelEntry e;
        e.info.id = model;
        e.info.provider_id = ProviderId{provider};
        e.info.name = o.name.value_or(model);
        // Without a configured window this is 0, which resolve_entry passes over as too small; get
        // still finds the entry.
        e.info.context_window = o.context_window.value_or(0);
        e.info.max_output_tokens = o.max_output_tokens.value_or(0);
        e.info.release_date = o.release_date;
        e.release_date = o.release_date;
        e.info.status = o.status;
        e.status = o.status ? model_status_from_str(*o.status) : ModelStatus::Active;
        // Nothing else is known about a model that exists only as an override, so it is taken to
        // call tools and to handle text alone.
        e.tool_calling = true;
        e.temperature = true;
        e.modalities_input = {Modality::Text};
        e.modalities_output = {Modality::Text};
        entries.emplace(key, std::move(e));
    }
}

namespace pull {
namespace {

void read_u32(Pull& p, std::uint32_t& out) {
    std::uint64_t v = 0;
    read_u64(p, v);
    // Checked before narrowing, because the cast would turn 4294967296 into 0. Unlike
    // saturate_u32, an oversized count here is an error.
    if (v > std::numeric_limits<std::uint32_t>::max())
        fail(p, fmt::format("invalid value: integer `{}`, expected u32", v));
    out = static_cast<std::uint32_t>(v);
}

// In JSON the provider id is a bare string, not an object around `id`.
void read_provider_id(Pull& p, ProviderId& out) {
    read_string(p, out.id);
}

void read_model_info(Pull& p, ModelInfo& out) {
    static constexpr Field<ModelInfo> kFields[] = {
        {"id", true, field_of<&ModelInfo::id, read_string>},
        {"provider_id", true, field_of<&ModelInfo::provider_id, read_provider_id>},
        {"name", true, field_of<&ModelInfo::name, read_string>},
        {"context_window", true, field_of<&ModelInfo::context_window, read_u32>},
        {"max_output_tokens", true, field_of<&ModelInfo::max_output_tokens, read_u32>},
        {"release_date", false, field_of<&ModelInfo::release_date, read_opt_string>},
        {"status", false, field_of<&ModelInfo::status, read_opt_string>},
    };
    read_record(p, out, kFields, "struct ModelInfo", "struct ModelInfo with 7 elements", 5);
}

void read_mode_map(Pull& p, std::map<std::string, ExperimentalMode>& out) {
    out.clear();
    read_map(p, [&](const std::string& name) {
        ExperimentalMode mode;
        read_experimental_mode(p, mode);
        // If a mode name is delivered twice, the later one replaces the earlier.
        out.insert_or_assign(name, std::move(mode));
    });
}

// Only "info" is required. A missing field keeps the default from ModelEntry, so temperature stays
// true and status stays Active.
void read_model_entry(Pull& p, ModelEntry& out) {
    static constexpr Field<ModelEntry> kFields[] = {
        {"info", true, field_of<&ModelEntry::info, read_model_info>},
        {"family", false, field_of<&ModelEntry::family, read_opt_string>},
        {"status", false, field_of<&ModelEntry::status, read_status>},
        {"release_date", false, field_of<&ModelEntry::release_date, read_opt_string>},
        {"last_updated", false, field_of<&ModelEntry::last_updated, read_opt_string>},
        {"knowledge", false, field_of<&ModelEntry::knowledge, read_opt_string>},
        {"open_weights", false, field_of<&ModelEntry::open_weights, read_bool>},
        {"tool_calling", false, field_of<&ModelEntry::tool_calling, read_bool>},
        {"reasoning", false, field_of<&ModelEntry::reasoning, read_bool>},
        {"structured_output", false, field_of<&ModelEntry::structured_output, read_bool>},
        {"temperature", false, field_of<&ModelEntry::temperature, read_bool>},
        {"attachment", false, field_of<&ModelEntry::attachment, read_bool>},
        {"interleaved", false, field_of<&ModelEntry::interleaved, read_opt_interleaved>},
        {"modalities_input", false, field_of<&ModelEntry::modalities_input, read_modality_list>},
        {"modalities_output", false, field_of<&ModelEntry::modalities_output, read_modality_list>},
        {"cost_input", false, field_of<&ModelEntry::cost_input, read_opt_f64>},
        {"cost_output", false, field_of<&ModelEntry::cost_output, read_opt_f64>},
        {"cost_cache_read", false, field_of<&ModelEntry::cost_cache_read, read_opt_f64>},
        {"cost_cache_write", false, field_of<&ModelEntry::cost_cache_write, read_opt_f64>},
        {"cost", false, field_of<&ModelEntry::cost, read_cost_breakdown>},
        {"provider_override", false, field_of<&ModelEntry::provider_override, read_opt_override>},
        {"experimental_modes", false, field_of<&ModelEntry::experimental_modes, read_mode_map>},
        {"options", false, field_of<&ModelEntry::options, read_json_map>},
        {"headers", false, field_of<&ModelEntry::headers, read_string_map>},
    };
    read_record(p, out, kFields, "struct ModelEntry", "struct ModelEntry with 24 elements", 1);
}

}  // namespace
}  // namespace pull

// Each key is stored as written and is not compared with the ids inside the entry. With LastWins a
// repeated key is no error, and its last entry is the one kept. On failure the entries read so far
// are dropped with `out`.
Result<ModelEntryMap, tolm::base::JsonError> read_model_entry_map(std::string_view text) {
    ModelEntryMap out;
    tolm::base::JsonParseOptions options;
    options.duplicates = tolm::base::DuplicateKeys::LastWins;
    auto read = tolm::base::read_json(
        text,
        [&](tolm::base::JsonReader& reader) {
            pull::Pull p(reader);
            pull::read_map(p, [&](const std::string& key) {
                ModelEntry entry;
                pull::read_model_entry(p, entry);
                out.insert_or_assign(key, std::move(entry));
            });
        },
        options);
    if (!read)
        return tolm::base::err(std::move(read).error());
    return out;
}

// Empty when there is no cache directory; load_model_registry then goes on without a cache.
std::optional<std::filesystem::path> model_cache_path() {
    auto dir = tolm::base::cache_dir();
    if (!dir)
        return std::nullopt;
    return *dir / "ostrel" / "quellmark.json";
}

ModelRegistry load_model_registry(const core::Config& config) {
    ModelRegistry registry = ModelRegistry::create();
    // Set before the cache is read, because load_cache applies the overrides the registry holds
    // once the cached entries are merged. The map is built as a copy, so the config is left
    // unchanged.
    registry.set_overrides(ModelOverrideMap(config.model_overrides.begin(), config.model_overrides.end()));
    if (auto path = model_cache_path())
        registry.load_cache(*path);
    return registry;
}

}  // namespace ostrel::api
