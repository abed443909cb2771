// Token accounting: the usage a vendor reports for one answer, the cost recorded with a message, model
// prices, and the running total of one assistant session.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "engine/core/json_doc.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

class HashWriter;

struct UsageInfo {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    bool operator==(const UsageInfo&) const = default;
};

tolm::base::Result<UsageInfo, JsonError> read_usage(std::string_view text);
tolm::base::Result<UsageInfo, JsonError> read_usage_value(const nlohmann::json& value);
UsageInfo read_usage_node(const Node& n);  // throws ReadError

struct MessageCost {
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    std::uint64_t cache_creation_input_tokens = 0;
    std::uint64_t cache_read_input_tokens = 0;
    double cost_usd = 0.0;

    // Builds a cost record; a cost that is not a finite number becomes 0.0, since the stored form has no
    // way to carry it back.
    static MessageCost make(const UsageInfo& usage, double cost_usd);
    bool operator==(const MessageCost&) const = default;
};

void write_compact(const MessageCost& c, std::string& out);
void write_hash(const MessageCost& c, HashWriter& out);
MessageCost read_cost_node(const Node& n);  // throws ReadError
tolm::base::Result<MessageCost, JsonError> read_cost(const nlohmann::json& value);

// Prices in US dollars per million tokens.
struct ModelPricing {
    double input = 0;
    double output = 0;
    double cache_write = 0;
    double cache_read = 0;
    bool operator==(const ModelPricing&) const = default;

    static std::optional<ModelPricing> for_model(std::string_view model);
    static bool is_model_version(std::string_view model, std::string_view family, std::string_view version);
};

// The model-price table consulted when no built-in rule prices a model. A platform facility: the
// application installs one; without it unknown models have no price.
struct PriceRecord {
    std::optional<double> input;
    std::optional<double> output;
    std::optional<double> cache_read;
    std::map<std::string, double> cache_write;  // by cache lifetime, such as "5m"
    bool has_long_context_tier = false;
};
class ModelPriceTable {
  public:
    virtual ~ModelPriceTable() = default;
    virtual std::optional<PriceRecord> lookup(std::string_view model) const = 0;
};
// Installs the process-wide table (nullptr removes it); returns the previous one.
std::shared_ptr<const ModelPriceTable> set_model_price_table(std::shared_ptr<const ModelPriceTable> table);

// The running total of one assistant session; shared by the loop, tool contexts and sub-agents.
class CostTracker {
  public:
    explicit CostTracker(std::optional<ModelPricing> pricing) : pricing_(pricing) {}
    static std::shared_ptr<CostTracker> with_model(std::string_view model);

    void add_usage(const UsageInfo& usage);
    std::uint64_t total_tokens() const;
    double total_cost_usd() const;
    std::optional<ModelPricing> pricing() const;

    std::uint64_t input_tokens() const { return input_.load(std::memory_order_relaxed); }
    std::uint64_t output_tokens() const { return output_.load(std::memory_order_relaxed); }
    std::uint64_t cache_creation_tokens() const { return cache_creation_.load(std::memory_order_relaxed); }
    std::uint64_t cache_read_tokens() const { return cache_read_.load(std::memory_order_relaxed); }

  private:
    mutable std::shared_mutex mu_;
    std::optional<ModelPricing> pricing_;
    std::atomic<std::uint64_t> input_{0}, output_{0}, cache_creation_{0}, cache_read_{0};
};

}  // namespace ostrel::core

namespace ostrel::core {
// The compact writer shared by both sinks.
template <class Sink>
void write_cost_to(Sink& out, const MessageCost& c) {
    out.append("{\"input_tokens\":");
    write_u64(out, c.input_tokens);
    out.append(",\"output_tokens\":");
    write_u64(out, c.output_tokens);
    out.append(",\"cache_creation_input_tokens\":");
    write_u64(out, c.cache_creation_input_tokens);
    out.append(",\"cache_read_input_tokens\":");
    write_u64(out, c.cache_read_input_tokens);
    out.append(",\"cost_usd\":");
    // The reader refuses null here, so a cost that is not finite is stored as 0.0.
    write_float(out, std::isfinite(c.cost_usd) ? c.cost_usd : 0.0);
    out.push('}');
}
}  // namespace ostrel::core
