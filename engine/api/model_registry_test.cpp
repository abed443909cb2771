/*
 * Exercises the model catalogue from the snapshot reader up to the registry. Some tests feed small
 * JSON documents to read_snapshot_document or parse_snapshot_bytes and check the records or error
 * texts; others build a registry from the embedded snapshot, so their expected names, limits and
 * prices have to follow that snapshot when it changes. The fixture tests point XDG_CACHE_HOME at a
 * temporary directory, put a cache file there and call load_cache. Overrides have to be set before
 * load_cache, because that call applies them. Where log output matters, a ScopedCapture has to
 * exist before the call under test.
 */
#include "engine/api/model_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "engine/api/model_snapshot.hpp"
#include "testing/http_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/test_ca.hpp"

namespace ostrel::api {
namespace {

using tolm::base::log::Level;
using tolm::base::log::ScopedCapture;

// Counts by level and by log target. The snapshot reader logs under this same target, so a failed
// document parse is counted together with the registry's own warnings about overrides.
std::size_t warnings(const ScopedCapture& capture) {
    std::size_t n = 0;
    for (const auto& r : capture.records())
        n += r.level == Level::Warn && r.target == "ostrel_api::model_registry";
    return n;
}

TEST(ModelRegistry, EmbeddedSnapshotAnswersTheTellingLookups) {
    const ModelRegistry registry = ModelRegistry::create();
    ASSERT_FALSE(registry.entries().empty());

    const ModelEntry* sonnet = registry.get("anthropic", "claude-sonnet-4-5");
    // ASSERT rather than EXPECT, since the lines that follow dereference the pointer.
    ASSERT_NE(sonnet, nullptr);
    EXPECT_EQ(sonnet->info.name, "Claude Sonnet 4.5 (latest)");
    EXPECT_EQ(sonnet->info.context_window, 200000u);
    EXPECT_EQ(sonnet->info.max_output_tokens, 64000u);
    EXPECT_TRUE(sonnet->vision());
    EXPECT_EQ(sonnet->cost_input, 3.0);
    EXPECT_EQ(sonnet->cost_output, 15.0);
    EXPECT_EQ(sonnet->cost_cache_read, 0.3);
    EXPECT_EQ(sonnet->cost_cache_write, 3.75);
    EXPECT_EQ(sonnet->status, ModelStatus::Active);
    // The two status fields differ when the catalogue states none: convert_model defaults the
    // entry's status to Active but leaves info.status empty, so an absent status can still be told
    // from a stated "active".
    EXPECT_FALSE(sonnet->info.status.has_value());
    EXPECT_TRUE(sonnet->options.empty() && sonnet->headers.empty());
    // get compares keys byte for byte, so a capital letter in the provider id is enough to miss.
    EXPECT_EQ(registry.get("Anthropic", "claude-sonnet-4-5"), nullptr);

    // resolve_entry: prefix, vendor path, aliases, and the smallest usable window.
    EXPECT_EQ(registry.resolve_entry("anthropic", "anthropic/claude-sonnet-4-5"), sonnet);
    // A provider prefix counts only up to the slash: "anthropicx" merely starts with the
    // provider's id, so it must not be stripped as if it were that prefix.
    EXPECT_EQ(registry.resolve_entry("anthropic", "anthropicx/claude"), nullptr);
    // The path outweighs the provider argument here: "free" is passed, but the entry comes from
    // the provider named before the first slash. What follows that slash is the model id and keeps
    // its own slash, as the two checks below show.
    const ModelEntry* routed = registry.resolve_entry("free", "openrouter/anthropic/claude-sonnet-4.5");
    ASSERT_NE(routed, nullptr);
    EXPECT_EQ(routed->info.provider_id.id, "openrouter");
    EXPECT_EQ(routed->info.id, "anthropic/claude-sonnet-4.5");
    ASSERT_NE(registry.resolve_entry("qwen", "qwen3-coder-plus"), nullptr);
    EXPECT_EQ(registry.resolve_entry("qwen", "qwen3-coder-plus")->info.provider_id.id, "alibaba");
    ASSERT_NE(registry.resolve_entry("opencode", "claude-haiku-4-5"), nullptr);
    EXPECT_EQ(registry.resolve_entry("openai-codex", "gpt-5.5")->info.name, "GPT-5.5 (default)");
    // get and resolve_entry part ways on purpose-built limits: the entry exists under its exact
    // key, but its context window is too small for resolve_entry to return it.
    EXPECT_NE(registry.get("scaleway", "bge-multilingual-gemma2"), nullptr);
    EXPECT_EQ(registry.resolve_entry("scaleway", "bge-multilingual-gemma2"), nullptr);

    // The catalogue's "opencode" is stored as "opencode-zen", and nothing under the old id.
    EXPECT_NE(registry.get("opencode-zen", "claude-haiku-4-5"), nullptr);
    // The exact lookup no longer knows the old id, while resolve_entry above still accepts it as
    // an alias. Both halves are needed for routes that spell the provider the old way.
    EXPECT_EQ(registry.get("opencode", "claude-haiku-4-5"), nullptr);
    EXPECT_EQ(registry.providers().count("opencode"), 0u);
    EXPECT_EQ(registry.providers().at("amazon-bedrock").env.size(), 4u);
    const ProviderEntry& anthropic = registry.providers().at("anthropic");
    EXPECT_EQ(anthropic.name, "Anthropic");
    EXPECT_FALSE(anthropic.api.has_value());
    EXPECT_EQ(registry.get("github-copilot", "gpt-4.1")->info.context_window, 64000u);

    // find_provider_for_model: the prefix table first, then the entries in key order.
    struct Case {
        const char* model;
        std::optional<std::string> provider;
    };
    // The near misses matter as much as the hits: "glm-4.6" is matched but "glm4", without the
    // hyphen, is not, and an id with a vendor path that nothing claims gives nullopt rather than a
    // guess.
    const Case cases[] = {
        {"claude-3-5-sonnet", "anthropic"},
        {"o3-mini", "openai"},
        {"command-r-plus", "cohere"},
        {"glm-4.6", "zai"},
        {"glm4", std::nullopt},
        {"meta-llama/llama-3", std::nullopt},
        {"kimi-k2-thinking", "moonshotai"},
        {"qwen3-coder", "alibaba"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry.find_provider_for_model(c.model), c.provider) << c.model;
}

// Covers expand_experimental_modes, first on embedded entries and then on a small document where
// the inputs to the name, price and replacement rules are visible.
TEST(ModelRegistry, ExperimentalModesBecomeEntriesOfTheirOwn) {
    const ModelRegistry registry = ModelRegistry::create();
    const ModelEntry* fast = registry.get("openai", "gpt-5.5-fast");
    ASSERT_NE(fast, nullptr);
    EXPECT_EQ(fast->info.name, "GPT-5.5 Fast");
    EXPECT_EQ(fast->cost_input, 12.5);
    EXPECT_EQ(fast->cost_output, 75.0);
    EXPECT_EQ(fast->cost_cache_read, 1.25);
    // merge_cost falls back to the base for prices a mode does not give, so a price stays empty
    // when neither side has it; it does not become zero.
    EXPECT_FALSE(fast->cost_cache_write.has_value());
    ASSERT_TRUE(fast->cost.context_over_200k);
    EXPECT_EQ(fast->cost.context_over_200k->input, 10.0);
    EXPECT_EQ(fast->cost.context_over_200k->output, 45.0);
    // Request body keys are stored in camel case: snake_to_camel turns "service_tier" into
    // "serviceTier". Header names, checked on the next model, are copied as they are.
    EXPECT_EQ(fast->options.at("serviceTier"), "priority");
    EXPECT_TRUE(fast->headers.empty());
    // The derived entry has its modes cleared, so it cannot be taken for a base with modes of its
    // own. The base below keeps its mode and its own price.
    EXPECT_TRUE(fast->experimental_modes.empty());
    const ModelEntry* base = registry.get("openai", "gpt-5.5");
    EXPECT_EQ(base->cost_input, 5.0);
    EXPECT_EQ(base->experimental_modes.size(), 1u);

    const ModelEntry* opus = registry.get("anthropic", "claude-opus-4-6-fast");
    ASSERT_NE(opus, nullptr);
    EXPECT_EQ(opus->info.name, "Claude Opus 4.6 Fast");
    EXPECT_EQ(opus->cost_cache_write, 37.5);
    EXPECT_EQ(opus->options.at("speed"), "fast");
    EXPECT_EQ(opus->headers.at("anthropic-beta"), "fast-mode-2026-02-01");

    // A mode whose name repeats an existing id replaces that entry; a mode without cost or body keeps the
    // base's; the first character of a mode name takes the full upper-case mapping.
    auto imported = parse_snapshot_bytes(R"({"p":{"id":"p","name":"P","models":{
        "m":{"id":"m","name":"M","cost":{"input":1,"output":2,"tiers":[{"input":3,"tier":{"type":"context"}}]},
             "experimental":{"modes":{"turbo":{},"\u00dfpeed":{"cost":{"input":9}}}}},
        "m-turbo":{"id":"m-turbo","name":"Old"}}}})");
    ASSERT_TRUE(imported);
    // The document also defines "m-turbo" outright, under the name "Old". Derived entries are
    // inserted after the document's models have been converted, so "M Turbo" wins.
    const ModelEntry& turbo = imported->entries.at("p/m-turbo");
    EXPECT_EQ(turbo.info.name, "M Turbo");
    EXPECT_EQ(turbo.cost_input, 1.0);
    // The bytes c3 9f are the UTF-8 form of U+00DF. The key keeps the mode name unchanged; only
    // the display name is upper-cased, and there one character becomes two letters, giving
    // "SSpeed".
    const ModelEntry& speed = imported->entries.at("p/m-\xc3\x9fpeed");
    EXPECT_EQ(speed.info.name, "M SSpeed");
    EXPECT_EQ(speed.cost_input, 9.0);
    // The mode gives an input price and nothing else, so 9 replaces 1 while the output price 2 and
    // the single tier come from the base.
    EXPECT_EQ(speed.cost_output, 2.0);
    EXPECT_EQ(speed.cost.tiers.size(), 1u);
}

TEST(ModelSnapshot, ConversionDefaultsAndProviderRules) {
    // Leaves out or distorts one thing per model, to show which defaults apply. The blank lines
    // joined to the end of the text show that trailing white space is accepted, unlike the stray
    // character refused in a later test.
    auto imported = parse_snapshot_bytes(R"({
        "bare":{"id":"bare","name":"Bare"},
        "minimax":{"id":"x","name":"MM","api":"https://h/v1","models":{
            "plain":{"id":"other-id","name":"Plain"},
            "ctx":{"id":"ctx","name":"C","limit":{"context":300000,"output":null},"modalities":{}},
            "huge":{"id":"huge","name":"H","limit":{"context":99999999999,"output":5}},
            "old":{"id":"old","name":"O","status":"deprecated","temperature":false,
                   "description":{"any":[1]},"reasoning_options":null,"canonical_model_id":"z"}}},
        "acme":{"id":"acme","name":"Acme","api":"https://h/v1"}})"
                                         "\n  \n");
    ASSERT_TRUE(imported);
    const ProviderEntry& bare = imported->providers.at("bare");
    EXPECT_TRUE(bare.env.empty());
    EXPECT_FALSE(bare.api || bare.npm || bare.doc);
    // For the provider ids that is_minimax accepts, a final "/v1" is cut from the address; "acme"
    // has the same address and keeps it.
    EXPECT_EQ(imported->providers.at("minimax").api, "https://h");
    // The record's own id is "x", but the member name decides, both here and for the model "plain"
    // whose record says "other-id".
    EXPECT_EQ(imported->providers.at("minimax").id, "minimax");
    EXPECT_EQ(imported->providers.at("acme").api, "https://h/v1");

    const ModelEntry& plain = imported->entries.at("minimax/plain");
    EXPECT_EQ(plain.info.id, "plain");
    // With no limit record, both limits become 4096. The same default applies to a single null
    // limit, as "ctx" shows with its output.
    EXPECT_EQ(plain.info.context_window, 4096u);
    EXPECT_EQ(plain.info.max_output_tokens, 4096u);
    // Temperature support is the one flag here that is true when the document does not mention it;
    // the flags on the next line start out false.
    EXPECT_TRUE(plain.temperature);
    EXPECT_FALSE(plain.open_weights || plain.tool_calling || plain.reasoning || plain.structured_output ||
                 plain.attachment);
    EXPECT_EQ(plain.modalities_input, std::vector<Modality>{Modality::Text});
    EXPECT_EQ(plain.cost, CostBreakdown{});
    const ModelEntry& ctx = imported->entries.at("minimax/ctx");
    EXPECT_EQ(ctx.info.context_window, 300000u);
    EXPECT_EQ(ctx.info.max_output_tokens, 4096u);
    // An empty modalities object is not the same as a missing one: missing means text in and text
    // out, as for "plain", while an empty object leaves both lists empty.
    EXPECT_TRUE(ctx.modalities_input.empty());
    EXPECT_FALSE(ctx.vision());
    // Limits beyond 32 bits saturate rather than wrap.
    EXPECT_EQ(imported->entries.at("minimax/huge").info.context_window, 4294967295u);
    // This record also carries keys the reader has no field for, with an object, a null and a
    // string as values. They are skipped whatever their type.
    const ModelEntry& old = imported->entries.at("minimax/old");
    EXPECT_EQ(old.status, ModelStatus::Deprecated);
    // info.status holds the lower-case text and status the enum value; both come from the one
    // status in the document.
    EXPECT_EQ(old.info.status, "deprecated");
    EXPECT_FALSE(old.temperature);
}

TEST(ModelSnapshot, ReaderRefusesBadDocumentsWithTheRecordTexts) {
    struct Case {
        const char* doc;
        const char* message;
    };
    // The texts are compared whole, position included, so changing a document here moves its
    // column. A missing field is reported where its record closes: in the second case column 17 is
    // the inner closing brace. Keep the order too, because the sixth case is used again below by
    // index.
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected a map at line 1 column 2"},
        {R"({"p":{"name":"P"}})", "missing field `id` at line 1 column 17"},
        {R"({"p":{"id":"p"}})", "missing field `name` at line 1 column 15"},
        {R"({"p":["p"]})", "invalid length 1, expected struct Provider with 7 elements at line 1 column 10"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"a","name":"b"}}}})",
         "duplicate field `name` at line 1 column 68"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","status":"retired"}}}})",
         "unknown variant `retired`, expected one of `active`, `beta`, `alpha`, `deprecated` at line 1 "
         "column "
         "79"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","temperature":null}}}})",
         "invalid type: null, expected a boolean at line 1 column 79"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","limit":{"context":200000.0}}}}})",
         "invalid type: floating point number, expected u64 at line 1 column 88"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","limit":{"context":-1}}}}})",
         "invalid value: integer `-1`, expected u64 at line 1 column 82"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","modalities":{"input":["smell"]}}}}})",
         "unknown variant `smell`, expected one of `text`, `audio`, `image`, `video`, `pdf` at line 1 column "
         "91"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","experimental":{"modes":{"f":{"provider":{"headers":{"h":1}}}}}}}}})",
         "invalid type: integer `1`, expected a string at line 1 column 119"},
        {R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","interleaved":{}}}}})",
         "data did not match any variant of untagged enum InterleavedReasoning at line 1 column 77"},
        {R"({"p":{"id":"p","name":"P"},})", "trailing comma at line 1 column 28"},
        {R"({"p":{"id":"p","name":"P"}} x)", "trailing characters at line 1 column 29"},
    };
    for (const auto& c : cases) {
        auto read = read_snapshot_document(c.doc);
        // One bad record fails the whole document; there is no partial result to inspect.
        ASSERT_FALSE(read.ok()) << c.doc;
        EXPECT_EQ(read.error().to_string(), c.message) << c.doc;
    }
    // The capture starts after the loop, so it sees just the one parse_snapshot_bytes call. That
    // function turns the error into nullopt and a single warning whose text includes the reader's
    // message.
    ScopedCapture capture;
    EXPECT_FALSE(parse_snapshot_bytes(cases[5].doc));
    EXPECT_EQ(warnings(capture), 1u);
    EXPECT_TRUE(capture.sink().contains("retired"));

    // Accepted shapes: an empty document, the array form, unknown keys, null where a record is optional, a
    // provider member that differs from its id, the later of two models with one id.
    auto empty = parse_snapshot_bytes("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->providers.empty());
    // Repeats are treated differently by level: two models under the same id are allowed and the
    // second wins, whereas a known field repeated within one record is refused, as in the
    // duplicate `name` case above. The array form needs at least id and name, so two elements pass
    // here where one element failed.
    auto ok = read_snapshot_document(R"({"member":["other","Name"],"p":{"id":"p","name":"P","extra":[{}],
        "models":{"m":{"id":"m","name":"first"},"m":{"id":"m","name":"second","cost":null,"limit":{"context":null},
        "interleaved":{"field":"reasoning_content","x":1},"status":{"beta":null},"provider":{"npm":"n","shape":"s"}}}}})");
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    // The outer key and the id may disagree at this stage. It is parse_snapshot_bytes that settles
    // on the outer key.
    EXPECT_EQ(ok->at("member").id, "other");
    const qm::Model& m = ok->at("p").models.at("m");
    EXPECT_EQ(m.name, "second");
    EXPECT_FALSE(m.cost);
    // The limit record itself is present and only its context is empty, so the outer optional may
    // be dereferenced.
    EXPECT_FALSE(m.limit->context);
    EXPECT_EQ(m.interleaved->field, "reasoning_content");
    // A status may be written as a plain string or as an object with the variant as its single key
    // and null as the value.
    EXPECT_EQ(m.status, ModelStatus::Beta);
    EXPECT_EQ(m.provider->npm, "n");
}

TEST(ModelRecords, PriceSetsTiersAndMerging) {
    // An over-200k price set may hold another one inside it, and unknown keys within a price set
    // are skipped even when their value is not a number.
    auto read = read_snapshot_document(R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M",
        "cost":{"input":3,"zzz":"skipped","tiers":[{"tier":{"type":"context"}}],
                "context_over_200k":{"input":1,"context_over_200k":{"output":2}}}}}}})");
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    const qm::QmCost& cost = *read->at("p").models.at("m").cost;
    EXPECT_EQ(cost.input, 3.0);
    // A tier has to state its type but may leave out its size, which then stays empty.
    EXPECT_FALSE(cost.tiers[0].tier.size.has_value());
    EXPECT_EQ(cost.context_over_200k->context_over_200k->output, 2.0);

    const std::pair<const char*, const char*> bad[] = {
        {R"({"input":"3"})", "invalid type: string, expected f64"},
        {R"({"tiers":null})", "invalid type: null, expected a sequence"},
        {R"({"tiers":[{"input":1}]})", "missing field `tier`"},
        {R"({"tiers":[{"tier":{"size":1}}]})", "missing field `type`"},
        {R"({"tiers":[{"tier":{"type":"context","size":512000.0}}]})", "expected u64"},
        {R"({"tiers":[{"tier":{"type":"context","size":-1}}]})", "expected u64"},
        {R"({"input":1,"input":2})", "duplicate field `input`"},
    };
    // Each fragment is spliced in as the cost of a minimal model. The message is searched for
    // rather than compared whole, since the fragments here state just the part of the text that
    // matters.
    for (const auto& [json, message] : bad) {
        std::string doc =
            std::string(R"({"p":{"id":"p","name":"P","models":{"m":{"id":"m","name":"M","cost":)") + json +
            "}}}}";
        auto r = read_snapshot_document(doc);
        ASSERT_FALSE(r.ok()) << json;
        EXPECT_NE(r.error().message.find(message), std::string::npos) << r.error().message;
    }

    CostBreakdown base;
    base.input = 1;
    base.output = 2;
    base.tiers.push_back(CostTier{});
    base.context_over_200k = std::make_unique<CostBreakdown>();
    base.context_over_200k->input = 10;
    base.context_over_200k->output = 20;
    CostBreakdown overlay;
    overlay.input = 5;
    overlay.context_over_200k = std::make_unique<CostBreakdown>();
    overlay.context_over_200k->output = 50;
    // Merging goes field by field and descends into the nested set: input 5 over 1 gives 5, output
    // stays 2, and the inner pair 10 and 20 with an overlay of only 50 becomes 10 and 50.
    CostBreakdown merged = merge_cost(base, overlay);
    EXPECT_EQ(merged.input, 5.0);
    EXPECT_EQ(merged.output, 2.0);
    // An overlay without tiers keeps the base's list. Once it has tiers they replace that list
    // rather than extend it, so two over one gives two below, not three.
    EXPECT_EQ(merged.tiers.size(), 1u);
    EXPECT_EQ(merged.context_over_200k->input, 10.0);
    EXPECT_EQ(merged.context_over_200k->output, 50.0);
    overlay.tiers = {CostTier{}, CostTier{}};
    EXPECT_EQ(merge_cost(base, overlay).tiers.size(), 2u);
    CostBreakdown copy = merged;  // deep copy
    // The nested set is held by pointer; if the copy shared it, this write would also change
    // merged.
    copy.context_over_200k->input = 99;
    EXPECT_EQ(merged.context_over_200k->input, 10.0);
}

TEST(ModelRecords, TextHelpers) {
    // An underscore is dropped only when a lower-case letter follows, and that letter is raised.
    // In "a__b" the first underscore is followed by another and stays, the second is followed by
    // b, giving "a_B". Digits, capitals and the end of the text leave the underscore in place.
    const std::pair<const char*, const char*> camel[] = {
        {"service_tier", "serviceTier"},
        {"reasoning_effort", "reasoningEffort"},
        {"_x", "X"},
        {"a__b", "a_B"},
        {"a_1", "a_1"},
        {"a_B", "a_B"},
        {"trailing_", "trailing_"},
    };
    for (const auto& [in, out] : camel)
        EXPECT_EQ(snake_to_camel(in), out) << in;
    // Matching ignores case but does not trim, and unknown text falls back to Active. The snapshot
    // reader is stricter and refuses an unknown status.
    const std::pair<const char*, ModelStatus> status[] = {
        {"DEPRECATED", ModelStatus::Deprecated},
        {"alpha", ModelStatus::Alpha},
        {"Beta", ModelStatus::Beta},
        {" beta", ModelStatus::Active},
        {"", ModelStatus::Active},
        {"preview", ModelStatus::Active},
    };
    for (const auto& [in, out] : status)
        EXPECT_EQ(model_status_from_str(in), out) << in;
}

// A cache directory of its own for each test.
class ModelCache : public ::testing::Test {
  protected:
    // Declared before xdg because members are built in order and xdg takes its value from this
    // path; destruction runs the other way round.
    tolm::testing::TempDir dir;
    tolm::testing::ScopedEnv xdg{"XDG_CACHE_HOME", dir.path().c_str()};
    // The dereference relies on the fixture having set XDG_CACHE_HOME to an absolute path, which
    // makes model_cache_path return a value.
    std::filesystem::path path() const { return *model_cache_path(); }
    void write(const std::string& text) {
        // The temporary directory starts without the "ostrel" folder, so it has to be made before
        // the file can be written.
        std::filesystem::create_directories(path().parent_path());
        ASSERT_TRUE(tolm::base::write_file_atomic(path(), text).ok());
    }
};

TEST_F(ModelCache, DocumentDownloadedOverHttpsAddsItsProvider) {
    EXPECT_EQ(path(), dir.path() / "ostrel" / "quellmark.json");
    tolm::testing::TestCa ca;
    tolm::testing::ScriptedHttpServer server(ca);
    server.on("GET", "/catalogue.json",
              tolm::testing::ScriptedResponse::json(
                  200, R"({"newco":{"id":"newco","name":"NewCo","env":["NEWCO_KEY"],"models":{
                      "n1":{"id":"n1","name":"N One","limit":{"context":64000,"output":8000}}}},
                  "anthropic":{"id":"anthropic","name":"Anthropic 2","models":{
                      "claude-sonnet-4-5":{"id":"claude-sonnet-4-5","name":"Sonnet again"}}}})"));
    tolm::base::HttpClientOptions options;
    // The server is built on this same test CA, so the client is given its certificate file for
    // the TLS handshake.
    options.ca_file = ca.ca_file().string();
    tolm::base::HttpClient client(options);
    tolm::base::HttpRequest request;
    request.url = server.url("/catalogue.json");
    auto response = client.send(request);
    ASSERT_TRUE(response.ok());
    ASSERT_EQ(response->status, 200);
    write(response->body);

    ScopedCapture capture;
    // Created after the capture, so the zero below covers the embedded snapshot as well as the
    // downloaded document.
    ModelRegistry registry = ModelRegistry::create();
    registry.load_cache(path());
    EXPECT_EQ(warnings(capture), 0u);
    EXPECT_EQ(registry.providers().at("newco").name, "NewCo");
    EXPECT_EQ(registry.resolve_entry("newco", "n1")->info.context_window, 64000u);
    // The provider record is replaced whole; the merged entry keeps the old texts it lacks but takes the
    // file's limits.
    EXPECT_EQ(registry.providers().at("anthropic").name, "Anthropic 2");
    const ModelEntry* sonnet = registry.get("anthropic", "claude-sonnet-4-5");
    EXPECT_EQ(sonnet->info.name, "Sonnet again");
    EXPECT_EQ(sonnet->knowledge, "2025-07-31");
    EXPECT_EQ(sonnet->release_date, "2025-09-29");
    // The downloaded model has no limit, so conversion filled in 4096, and the merge takes that
    // over the snapshot's 200000. Optional texts are carried over, numbers are not.
    EXPECT_EQ(sonnet->info.context_window, 4096u);
}

TEST_F(ModelCache, EntryMapChangesStatusesAndBadFilesChangeNothing) {
    const ModelRegistry snapshot = ModelRegistry::create();
    {
        ModelRegistry registry = ModelRegistry::create();
        ScopedCapture capture;
        // A missing file is the normal case on a first run, hence no log record at any level.
        registry.load_cache(path());  // no file
        EXPECT_EQ(registry.entries(), snapshot.entries());
        EXPECT_TRUE(capture.sink().records().empty());
    }

    // Uses the map form, with one info record written as an object and the other as an array read
    // by position.
    write(R"({"anthropic/claude-3-5-sonnet-20241022":{"info":{"id":"claude-3-5-sonnet-20241022",
        "provider_id":"anthropic","name":"Kept old status","context_window":200000,"max_output_tokens":8192}},
        "anthropic/claude-sonnet-4-5":{"info":["claude-sonnet-4-5","anthropic","Beta now",200000,64000],
        "status":"beta"}})");
    {
        ScopedCapture capture;
        ModelRegistry registry = ModelRegistry::create();
        registry.load_cache(path());
        // load_cache tries the document form first. These records have no provider id and name, so
        // that attempt fails and warns, and then the map form is read without further warnings.
        EXPECT_EQ(warnings(capture), 1u);  // the document form's
        const ModelEntry* old = registry.get("anthropic", "claude-3-5-sonnet-20241022");
        EXPECT_EQ(old->info.name, "Kept old status");
        // The incoming entry states no status and so counts as active, which does not displace the
        // stored Deprecated. Below, Beta is not active and does replace the stored Active.
        EXPECT_EQ(old->status, ModelStatus::Deprecated);
        EXPECT_FALSE(old->vision());  // no modality keys: empty lists
        EXPECT_EQ(registry.get("anthropic", "claude-sonnet-4-5")->status, ModelStatus::Beta);
        // The map form carries entries alone, so the provider records stay those of the snapshot.
        EXPECT_EQ(registry.providers(), snapshot.providers());
    }

    const std::string whole =
        R"({"anthropic/claude-sonnet-4-5":{"info":{"id":"x","provider_id":"y","name":"z",
        "context_window":1,"max_output_tokens":1}}})";
    // Three ways to fail both forms: JSON cut off halfway, a byte that is never valid in UTF-8,
    // and a well-formed entry with an unknown status.
    const std::vector<std::string> corrupt = {
        whole.substr(0, whole.size() / 2),
        "{\"anthropic/claude-sonnet-4-5\":{\"info\":{\"id\":\"\xff\"}}}",
        R"({"a/b":{"info":{"id":"b","provider_id":"a","name":"n","context_window":1,"max_output_tokens":1},
            "status":"retired"}})",
    };
    for (const auto& text : corrupt) {
        write(text);
        ModelRegistry registry = ModelRegistry::create();
        // Setting an override makes the comparison stronger: if it were applied after a failed
        // read, the context window would become 1 and the entries would differ.
        registry.set_overrides({{"anthropic/claude-sonnet-4-5", ModelOverride{1, {}, {}, {}, {}}}});
        registry.load_cache(path());
        EXPECT_EQ(registry.entries(), snapshot.entries()) << text;
    }
    std::filesystem::remove(path());
    // A directory at the file's path exists but cannot be read as a file, which covers a failure
    // other than absence.
    std::filesystem::create_directories(path());
    ModelRegistry registry = ModelRegistry::create();
    registry.load_cache(path());
    EXPECT_EQ(registry.entries(), snapshot.entries());
}

TEST_F(ModelCache, OverridesChangeOrAddEntriesAfterTheMerge) {
    // An empty document is enough: it merges nothing, but it reads successfully, and load_cache
    // applies the overrides only after such a read.
    write("{}");
    ModelRegistry registry = ModelRegistry::create();
    // The positional values are context window, maximum output, name, release date and status, and
    // an empty one leaves the field alone.
    registry.set_overrides({
        {"anthropic/claude-sonnet-4-5", ModelOverride{{}, {}, {}, "2030-01", "Beta"}},
        {"acme/model-x", ModelOverride{32000, {}, {}, {}, {}}},
        {"acme/no-window", ModelOverride{{}, {}, "No window", {}, {}}},
        {"openrouter/anthropic/claude-sonnet-4.5", ModelOverride{{}, 1234, {}, {}, {}}},
        {"gpt-4o", ModelOverride{1, {}, {}, {}, {}}},
        {"/gpt-4o", ModelOverride{1, {}, {}, {}, {}}},
        {"openai/", ModelOverride{1, {}, {}, {}, {}}},
        {"silent", ModelOverride{}},
    });
    ScopedCapture capture;
    registry.load_cache(path());
    // Three keys lack a provider or a model part: one has no slash, one starts with it and one
    // ends with it. "silent" has no slash either, but its override is empty and gives no warning.
    EXPECT_EQ(warnings(capture), 3u);

    const ModelEntry* sonnet = registry.get("anthropic", "claude-sonnet-4-5");
    EXPECT_EQ(sonnet->status, ModelStatus::Beta);
    // info.status keeps the text as the configuration spells it, while the enum comes from a match
    // that ignores case. The release date is likewise written in both places, so that the two
    // copies agree.
    EXPECT_EQ(sonnet->info.status, "Beta");
    EXPECT_EQ(sonnet->release_date, "2030-01");
    EXPECT_EQ(sonnet->info.release_date, "2030-01");
    EXPECT_EQ(sonnet->info.context_window, 200000u);
    // An override for an unknown key creates an entry. Its name falls back to the model part of
    // the key, its output limit to 0, and it is taken to support tool calls but not images.
    const ModelEntry* added = registry.resolve_entry("acme", "model-x");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->info.name, "model-x");
    EXPECT_EQ(added->info.max_output_tokens, 0u);
    EXPECT_TRUE(added->tool_calling);
    EXPECT_FALSE(added->vision());
    EXPECT_NE(registry.get("acme", "no-window"), nullptr);
    // Without a window the new entry is stored but stays below what resolve_entry accepts, so a
    // usable added model needs a context window in its override.
    EXPECT_EQ(registry.resolve_entry("acme", "no-window"), nullptr);
    // The key is split at the first slash, so the model id may contain further slashes.
    EXPECT_EQ(registry.get("openrouter", "anthropic/claude-sonnet-4.5")->info.max_output_tokens, 1234u);
}

}  // namespace
}  // namespace ostrel::api
