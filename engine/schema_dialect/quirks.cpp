/*
 * Turns the text of a provider's error into schema keywords and formats to leave out for that
 * dialect, and remembers them in a JSON file. recover_from_error sends the text through classify,
 * stops at a keyword that may not be dropped, and hands the other names to quirks::record, whose
 * answer (was the name new?) decides between a retry and a diagnosis. learned_for is the reading
 * side of the same store. Both sides share one process-wide cache of files keyed by path, guarded
 * by g_mutex, which has to be held around each call to loaded.
 */
#include "engine/schema_dialect/quirks.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "base/fs.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace ostrel::schema_dialect {

namespace utf8 = tolm::base::utf8;

namespace rejection {

namespace {

// Takes off the backslashes left when the quotes were themselves escaped. In `\"pattern\"` the
// text between the two quotes is `pattern\`, and the last backslash goes here. The second trim
// catches spaces that stood inside the backslashes.
std::string trim_name(std::string_view s) {
    s = utf8::trim(s);
    while (!s.empty() && s.front() == '\\')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '\\')
        s.remove_suffix(1);
    return std::string(utf8::trim(s));
}

}  // namespace

std::optional<std::string> extract_quoted_after(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    // Either kind of quote may open the name, but only the same kind closes it, so an apostrophe
    // inside double quotes stays part of the name.
    const auto open = text.find_first_of("'\"", at + marker.size());
    if (open == std::string_view::npos)
        return std::nullopt;
    const auto close = text.find(text[open], open + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    auto name = trim_name(text.substr(open + 1, close - open - 1));
    if (name.empty())
        return std::nullopt;
    return name;
}

// Searches leftwards, so the quoted text nearest before the marker wins. For `'uri' is not a valid
// format` the part before the marker trims to `'uri'`, close is 4, open is 0, and the name is
// `uri`.
std::optional<std::string> extract_quoted_before(std::string_view text, std::string_view marker) {
    const auto at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const auto before = utf8::trim_end(text.substr(0, at));
    const auto close = before.find_last_of("'\"");
    // A quote at position 0 can have no partner before it, and close - 1 would wrap round to the
    // largest size and make rfind return that same quote.
    if (close == std::string_view::npos || close == 0)
        return std::nullopt;
    const auto open = before.rfind(before[close], close - 1);
    if (open == std::string_view::npos)
        return std::nullopt;
    auto name = trim_name(before.substr(open + 1, close - open - 1));
    if (name.empty())
        return std::nullopt;
    return name;
}

// Tests the known wordings in order, and the first that fits decides. The match is case-sensitive.
// A result with no keyword and no format is still an answer: the text is a schema rejection that
// names nothing to strip. The tool name is optional and does not influence the choice.
std::optional<SchemaRejection> classify(std::string_view text) {
    SchemaRejection r;
    r.tool = extract_quoted_after(text, "for function");
    if (text.find("Cannot find field") != std::string_view::npos) {
        std::size_t from = 0;
        while (true) {
            const auto at = text.find("Unknown name", from);
            if (at == std::string_view::npos)
                break;
            // The search runs on the text from this occurrence onwards, so each round reads the
            // name belonging to its own marker. Repeated names are kept once, in the order first
            // seen.
            if (auto k = extract_quoted_after(text.substr(at), "Unknown name"))
                if (std::find(r.keywords.begin(), r.keywords.end(), *k) == r.keywords.end())
                    r.keywords.push_back(std::move(*k));
            from = at + std::string_view("Unknown name").size();
        }
        // When no occurrence had a quoted name, the text goes on to the remaining tests instead of
        // being given up here.
        if (!r.keywords.empty())
            return r;
    }
    if (auto f = extract_quoted_before(text, "is not a valid format")) {
        r.format = std::move(f);
        return r;
    }
    if (auto k = extract_quoted_before(text, "is not permitted")) {
        r.keywords = {std::move(*k)};
        return r;
    }
    auto has = [&](std::string_view p) { return text.find(p) != std::string_view::npos; };
    // The quoted names in this wording are properties, not keywords, so the blame is put on the
    // keyword that lists them.
    if (has("are not defined in the schema properties")) {
        r.keywords = {"required"};
        return r;
    }
    // Recognised but without a name: recover_from_error turns this into a diagnosis, not a retry.
    if (has("must have a 'type' key") || has("is not of type"))
        return r;
    // The three combinators are reported as `anyOf`, whichever the text was about. For the second
    // wording both phrases have to occur, since either one alone says too little.
    if (has("does not support oneOf, allOf, or anyOf") ||
        (has("input_schema") && has("JSON Schema draft 2020-12"))) {
        r.keywords = {"anyOf"};
        return r;
    }
    return std::nullopt;
}

// Wider than classify: it also accepts texts from which no construct can be read, and compares
// those phrases in lower case. recover_from_error uses it to tell an unexplained schema error from
// an unrelated one.
bool is_schema_error(std::string_view text) {
    if (classify(text))
        return true;
    const auto lower = utf8::to_ascii_lower(text);
    auto has = [&](std::string_view p) { return lower.find(p) != std::string::npos; };
    return has("invalid_function_parameters") || has("invalid schema for function") ||
           (has("function_declarations") && has("invalid"));
}

}  // namespace rejection

namespace quirks {

namespace {

std::mutex g_mutex;
// The map is allocated once and not destroyed, so it stays usable while other static objects are
// being torn down at exit. Callers hold g_mutex.
std::map<std::filesystem::path, QuirkFile>& cache() {
    static auto* map = new std::map<std::filesystem::path, QuirkFile>();
    return *map;
}

// A value that is not valid UTF-8 counts as unset, while an empty value is returned as set.
// store_path depends on that difference.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !utf8::is_valid(v))
        return std::nullopt;
    return std::string(v);
}

tolm::base::JsonStatus read_entry(const tolm::base::JsonNode& node, QuirkEntry& out) {
    return tolm::base::JsonRecord("QuirkEntry")
        .defaulted("rejected_keywords", out.rejected_keywords)
        .defaulted("rejected_formats", out.rejected_formats)
        .no_array_form()
        .read(node);
}

tolm::base::JsonStatus read_file(const tolm::base::JsonNode& node, QuirkFile& out) {
    return tolm::base::JsonRecord("QuirkFile")
        .defaulted(
            "dialects",
            [&](const tolm::base::JsonNode& n) {
                return tolm::base::json_read_map(
                    n, [&](const std::string& key, const tolm::base::JsonNode& v) -> tolm::base::JsonStatus {
                        // A dialect listed twice is an error, not a merge, and it fails the read
                        // of the whole file.
                        if (out.dialects.count(key))
                            return tolm::base::err(tolm::base::json_duplicate_field(key, v.begin()));
                        QuirkEntry e;
                        auto r = read_entry(v, e);
                        // An entry joins the map only after it was read without error.
                        if (r)
                            out.dialects.emplace(key, std::move(e));
                        return r;
                    });
            })
        .no_array_form()
        .read(node);
}

// Call with g_mutex held. The first use of a path reads the disk and caches the result even when
// it is empty, so a missing file is not looked for again. Map references survive later insertions,
// so the result stays valid until the cache is cleared.
QuirkFile& loaded(const std::filesystem::path& path) {
    auto it = cache().find(path);
    if (it == cache().end())
        it = cache().emplace(path, load_file(path)).first;
    return it->second;
}

void append_unique(std::vector<std::string>& list, std::string_view item, bool& changed) {
    if (std::find(list.begin(), list.end(), item) != list.end())
        return;
    list.emplace_back(item);
    changed = true;
}

// Temporary file beside the target, then a rename: a crash never leaves a half-written file. Remembering is
// best effort: a failure leaves the file as it was.
void write_atomically(const std::filesystem::path& path, const std::string& bytes) {
    if (!tolm::base::ensure_dir(path.parent_path()))
        return;
    (void)tolm::base::write_file_atomic(path, bytes);
}

}  // namespace

// Worked out anew on each call, so a change in the environment selects another path and with it
// another cache entry.
std::optional<std::filesystem::path> store_path() {
    if (auto p = env_text("OSTREL_SCHEMA_QUIRKS_PATH"); p && !p->empty())
        return std::filesystem::path(*p);
    if (auto home = env_text("OSTREL_HOME"))
        return std::filesystem::path(*home) / "schema-quirks.json";
    auto home = tolm::base::home_dir();
    if (!home)
        return std::nullopt;
    return *home / ".ostrel" / "schema-quirks.json";
}

QuirkFile load_file(const std::filesystem::path& path) {
    auto read = tolm::base::read_file(path);
    if (!read)
        return {};
    const std::string text = std::move(read).value();
    if (!utf8::is_valid(text))
        return {};
    auto node = tolm::base::parse_json_node(text);
    if (!node)
        return {};
    // A failed read may have filled part of this object, so the failure path returns a fresh empty
    // one and not the partial result.
    QuirkFile file;
    if (!read_file(*node, file))
        return {};
    return file;
}

// Lists that are empty are left out, which read_entry accepts because both fields have defaults.
// Dialects come from a sorted map, so equal contents give equal text. One learned keyword yields
// `{"dialects": {"x": {"rejected_keywords": ["pattern"]}}}`, spread over indented lines.
std::string serialize(const QuirkFile& file) {
    nlohmann::ordered_json dialects = nlohmann::ordered_json::object();
    for (const auto& [name, entry] : file.dialects) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        if (!entry.rejected_keywords.empty())
            e["rejected_keywords"] = entry.rejected_keywords;
        if (!entry.rejected_formats.empty())
            e["rejected_formats"] = entry.rejected_formats;
        dialects[name] = std::move(e);
    }
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["dialects"] = std::move(dialects);
    return doc.dump(2);
}

LearnedQuirks learned_for(std::string_view dialect_name) {
    auto path = store_path();
    if (!path)
        return {};
    std::lock_guard lock(g_mutex);
    const auto& file = loaded(*path);
    auto it = file.dialects.find(std::string(dialect_name));
    if (it == file.dialects.end())
        return {};
    return {it->second.rejected_keywords, it->second.rejected_formats};
}

bool record(std::string_view dialect_name, std::optional<std::string_view> keyword,
            std::optional<std::string_view> format) {
    auto path = store_path();
    // With nowhere to store, a given name counts as new each time, so the caller still strips it
    // and retries.
    if (!path)
        return keyword.has_value() || format.has_value();
    std::lock_guard lock(g_mutex);
    auto& file = loaded(*path);
    // Names can come from raw error bodies: the file holds them as valid UTF-8, or it could not be written.
    auto& entry = file.dialects[utf8::lossy(dialect_name)];
    bool changed = false;
    if (keyword)
        append_unique(entry.rejected_keywords, utf8::lossy(*keyword), changed);
    if (format)
        append_unique(entry.rejected_formats, utf8::lossy(*format), changed);
    // The cached entry has already grown by now, so a failed write loses the name only for later
    // processes, not for this one.
    if (changed)
        write_atomically(*path, serialize(file));
    return changed;
}

void reset_cache_for_tests() {
    std::lock_guard lock(g_mutex);
    cache().clear();
}

}  // namespace quirks

RecoveryOutcome recover_from_error(std::string_view raw_text, const DialectSpec& dialect) {
    using K = RecoveryOutcome::Kind;
    // An error body is whatever the vendor sent; the names taken from it end up in messages and the file.
    const std::string text = utf8::lossy(raw_text);
    const std::string_view p = dialect.name;
    auto r = rejection::classify(text);
    // No construct was recognised. The broader check decides whether the text is at least about
    // schemas, because only then is there something to tell the user.
    if (!r) {
        if (rejection::is_schema_error(text))
            return {K::Diagnosed, fmt::format("provider `{}` rejected the tool schemas but did not name the "
                                              "construct; the raw error is the only diagnostic available",
                                              p)};
        return {K::NotSchemaError, {}};
    }
    std::vector<std::string> descriptions;
    bool learned = false;
    for (const auto& k : r->keywords) {
        // Removing such a keyword would change which arguments the tool accepts, so the loop ends
        // at once and no retry is offered.
        if (!keyword::is_droppable(k))
            return {K::Diagnosed,
                    fmt::format(
                        "provider `{}` rejected the load-bearing keyword `{}`, which cannot be stripped "
                        "without changing what the tool accepts; the dialect's transforms need a real fix",
                        p, k)};
        if (quirks::record(p, k, std::nullopt)) {
            descriptions.push_back(fmt::format("keyword `{}`", k));
            learned = true;
        }
    }
    if (r->format && quirks::record(p, std::nullopt, *r->format)) {
        descriptions.push_back(fmt::format("format `{}`", *r->format));
        learned = true;
    }
    // No name was new. If one was given, it was already on the list and the request failed all the
    // same, so a retry with the same list would gain nothing. That is what keeps a caller from
    // retrying for ever on one rejection.
    if (!learned) {
        if (!r->keywords.empty() || r->format)
            return {K::Diagnosed,
                    fmt::format("provider `{}` rejected {} again after it was already being stripped, so the "
                                "construct is not what actually failed",
                                p, r->keywords.empty() ? *r->format : r->keywords.front())};
        return {K::Diagnosed,
                fmt::format("provider `{}` reported a schema error naming no actionable construct", p)};
    }
    std::string joined;
    // Two new keywords read as "keyword `a` and keyword `b`". Names that were already known are
    // not in the list.
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        joined += (i ? " and " : "") + descriptions[i];
    const std::string suffix = r->tool ? fmt::format(" (from tool `{}`)", *r->tool) : std::string();
    return {K::Learned,
            fmt::format("provider `{}` rejected {}{}; stripping it and retrying, and remembering it "
                        "for future requests",
                        p, joined, suffix)};
}

namespace schema_dialect_map {

// Gives a message only when a retry makes sense. Diagnoses, unrelated errors and providers without
// a dialect all come back as nothing.
std::optional<std::string> recover_description(std::string_view provider_id, std::string_view error_text) {
    auto spec = spec_for(provider_id);
    if (!spec)
        return std::nullopt;
    auto outcome = recover_from_error(error_text, *spec);
    if (outcome.kind != RecoveryOutcome::Kind::Learned)
        return std::nullopt;
    return std::move(outcome.message);
}

}  // namespace schema_dialect_map

}  // namespace ostrel::schema_dialect
