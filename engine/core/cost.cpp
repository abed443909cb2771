/*
 * Reads and writes token counts and costs as JSON, turns a model name into prices, and adds up the
 * usage of a session. CostTracker::with_model fixes the price once, at construction; add_usage
 * then raises four atomic counters, and total_cost_usd combines counters and price on demand.
 * Built-in rules look at the name first, and the process-wide table, guarded by a mutex, is
 * consulted when none of them settles it. A table installed later does not change the price of a
 * tracker that already exists.
 */
#include "engine/core/cost.hpp"

#include <cmath>
#include <mutex>

#include "engine/core/base_names.hpp"
#include "engine/core/hash_writer.hpp"

namespace ostrel::core {

UsageInfo read_usage_node(const Node& n) {
    FieldReader f(
        n, "struct UsageInfo",
        {{"input_tokens"}, {"output_tokens"}, {"cache_creation_input_tokens"}, {"cache_read_input_tokens"}},
        2);
    UsageInfo u;
    // The indexes follow the order of the name list above, so the two must change together. The
    // cache counts may be absent and then stay 0.
    u.input_tokens = read_u64(f.required(0));
    u.output_tokens = read_u64(f.required(1));
    if (auto* v = f.get(2))
        u.cache_creation_input_tokens = read_u64(*v);
    if (auto* v = f.get(3))
        u.cache_read_input_tokens = read_u64(*v);
    return u;
}

Result<UsageInfo, JsonError> read_usage(std::string_view text) {
    return read_text<UsageInfo>(text, [](const Node& n) { return read_usage_node(n); });
}
Result<UsageInfo, JsonError> read_usage_value(const nlohmann::json& value) {
    return read_value<UsageInfo>(value, [](const Node& n) { return read_usage_node(n); });
}

MessageCost MessageCost::make(const UsageInfo& u, double cost_usd) {
    // The values fill the fields by position. Four of them share one type, so a swapped pair would
    // still compile.
    return MessageCost{u.input_tokens, u.output_tokens, u.cache_creation_input_tokens,
                       u.cache_read_input_tokens, std::isfinite(cost_usd) ? cost_usd : 0.0};
}

void write_compact(const MessageCost& c, std::string& out) {
    StringSink s{out};
    write_cost_to(s, c);
}
// Both writers run the same template, so the hash is fed the same fields in the same order as the
// stored text.
void write_hash(const MessageCost& c, HashWriter& out) {
    write_cost_to(out, c);
}

MessageCost read_cost_node(const Node& n) {
    FieldReader f(n, "struct MessageCost",
                  {{"input_tokens"},
                   {"output_tokens"},
                   {"cache_creation_input_tokens"},
                   {"cache_read_input_tokens"},
                   {"cost_usd"}},
                  5);
    MessageCost c;
    // All five fields are required, unlike in read_usage_node, so a record without its cache
    // counts is refused.
    c.input_tokens = read_u64(f.required(0));
    c.output_tokens = read_u64(f.required(1));
    c.cache_creation_input_tokens = read_u64(f.required(2));
    c.cache_read_input_tokens = read_u64(f.required(3));
    c.cost_usd = read_f64(f.required(4));
    return c;
}

Result<MessageCost, JsonError> read_cost(const nlohmann::json& value) {
    return read_value<MessageCost>(value, [](const Node& n) { return read_cost_node(n); });
}

// ---- pricing ----

bool ModelPricing::is_model_version(std::string_view model, std::string_view family,
                                    std::string_view version) {
    // An empty family would be found at once in every name, leaving the version alone to decide
    // the match.
    if (family.empty())
        return false;
    // Tries each occurrence of the family, as an earlier one may be followed by something other
    // than the version.
    for (std::size_t pos = model.find(family); pos != std::string_view::npos;
         pos = model.find(family, pos + 1)) {
        std::string_view rest = model.substr(pos + family.size());
        if (rest.substr(0, version.size()) != version)
            continue;
        rest.remove_prefix(version.size());
        // The version must end the name or be followed by "-": for "opus-" and "4-5", "opus-4-5-x"
        // matches and "opus-4-50" does not.
        if (rest.empty() || rest.front() == '-')
            return true;
    }
    return false;
}

namespace {

std::mutex g_table_mu;
std::shared_ptr<const ModelPriceTable> g_table;

std::shared_ptr<const ModelPriceTable> price_table() {
    // The returned copy keeps the table alive after the lock is released, so a lookup runs
    // unlocked even if another thread replaces the table meanwhile.
    std::lock_guard lock(g_table_mu);
    return g_table;
}

}  // namespace

std::shared_ptr<const ModelPriceTable> set_model_price_table(std::shared_ptr<const ModelPriceTable> table) {
    std::lock_guard lock(g_table_mu);
    std::swap(g_table, table);
    return table;
}

std::optional<ModelPricing> ModelPricing::for_model(std::string_view model) {
    constexpr ModelPricing kFree{0, 0, 0, 0};
    if (model.size() >= 5 && (model.ends_with("-free") || model.starts_with("free/")))
        return kFree;
    for (std::string_view p : {"groq", "cerebras", "google", "mistral", "sambanova", "nvidia", "cohere",
                               "openrouter", "opencode-zen", "zai", "zhipuai"}) {
        // The size check keeps the index in range and makes a bare prefix without "/" fall through
        // to the later rules.
        if (model.size() > p.size() && model.starts_with(p) && model[p.size()] == '/')
            return kFree;
    }
    std::string norm(model);
    // Lets one spelling serve the version checks: "Opus-4.5" becomes "opus-4-5".
    for (auto& c : norm) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        else if (c == '.')
            c = '-';
    }
    auto is = [&](std::string_view family, std::string_view version) {
        return is_model_version(norm, family, version);
    };
    constexpr ModelPricing kFable51{10, 50, 12.5, 0.25};
    constexpr ModelPricing kFable5{10, 50, 12.5, 1};
    constexpr ModelPricing kOpus5{5, 25, 6.25, 0.5};
    // Has to come before the plain "haiku" match below, which would give this version a price.
    // Returning here also bypasses the table.
    if (is("haiku-", "5-5"))
        return std::nullopt;
    // Longer versions are tested before shorter ones: "fable-5-1" also matches version "5", since
    // a "-" follows it. The same holds for "5-5" before "5" further down.
    if (is("fable-", "5-1") || is("mythos-", "5-1"))
        return kFable51;
    if (is("fable-", "5") || is("mythos-", "5"))
        return kFable5;
    if (is("opus-", "5-5"))
        return ModelPricing{4, 20, 5, 0.2};
    if (is("opus-", "5") || is("opus-", "4-8") || is("opus-", "4-7") || is("opus-", "4-6") ||
        is("opus-", "4-5"))
        return kOpus5;
    if (is("sonnet-", "5-5"))
        return ModelPricing{2, 10, 2.5, 0.1};
    if (is("sonnet-", "5"))
        return ModelPricing{2, 10, 2.5, 0.2};
    if (is("haiku-", "4-5"))
        return ModelPricing{1, 5, 1.25, 0.1};
    // Catches versions not listed above, such as "opus-4-1". Placed earlier, these matches would
    // hide the version checks.
    if (model.find("opus") != std::string_view::npos)
        return ModelPricing{15, 75, 18.75, 1.5};
    if (model.find("sonnet") != std::string_view::npos)
        return ModelPricing{3, 15, 3.75, 0.3};
    if (model.find("haiku") != std::string_view::npos)
        return ModelPricing{0.8, 4, 1, 0.08};

    auto table = price_table();
    if (!table)
        return std::nullopt;
    auto rec = table->lookup(model);
    // ModelPricing holds one rate per kind of token, so a record with a long-context tier cannot
    // be expressed and counts as unpriced, as does one without an input or output price.
    if (!rec || rec->has_long_context_tier || !rec->input || !rec->output)
        return std::nullopt;
    ModelPricing p;
    p.input = *rec->input;
    p.output = *rec->output;
    // Missing cache prices fall back to the plain input price, so cached tokens are still charged.
    auto w = rec->cache_write.find("5m");
    p.cache_write = w != rec->cache_write.end() ? w->second : *rec->input;
    p.cache_read = rec->cache_read.value_or(*rec->input);
    return p;
}

// ---- tracker ----

std::shared_ptr<CostTracker> CostTracker::with_model(std::string_view model) {
    return std::make_shared<CostTracker>(ModelPricing::for_model(model));
}

void CostTracker::add_usage(const UsageInfo& u) {
    // Each addition is atomic, but the four are not one step: a concurrent reader may see the new
    // input count beside the old output count.
    input_.fetch_add(u.input_tokens, std::memory_order_relaxed);
    output_.fetch_add(u.output_tokens, std::memory_order_relaxed);
    cache_creation_.fetch_add(u.cache_creation_input_tokens, std::memory_order_relaxed);
    cache_read_.fetch_add(u.cache_read_input_tokens, std::memory_order_relaxed);
}

std::uint64_t CostTracker::total_tokens() const {
    return input_tokens() + output_tokens() + cache_creation_tokens() + cache_read_tokens();
}

std::optional<ModelPricing> CostTracker::pricing() const {
    std::shared_lock lock(mu_);
    return pricing_;
}

double CostTracker::total_cost_usd() const {
    auto p = pricing();
    // An unpriced model reports 0.0, the same as a free one; pricing() tells the two apart.
    if (!p)
        return 0.0;
    const double in = static_cast<double>(input_tokens());
    const double out = static_cast<double>(output_tokens());
    const double cw = static_cast<double>(cache_creation_tokens());
    const double cr = static_cast<double>(cache_read_tokens());
    // Prices are per million tokens. At 5 input, 25 output and 0.5 cache read, 1000 input, 200
    // output and 10000 cache-read tokens give (5000 + 5000 + 5000) / 1000000 = 0.015 dollars.
    return ((p->output * out + p->input * in) + p->cache_write * cw + p->cache_read * cr) / 1'000'000.0;
}

}  // namespace ostrel::core
