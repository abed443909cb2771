// The TUN bypass plan over a scripted resolver (and the system resolver on "localhost").
#include "src/services/connection/node_bypass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"

namespace tolm::services {
namespace {

using namespace std::chrono_literals;

// Answers from a table; counts calls per name. "slow" waits until "fast" was asked, and a little longer;
// "silent" answers only when the test ends.
class ScriptedResolver {
  public:
    explicit ScriptedResolver(std::map<std::string, std::optional<std::vector<std::string>>> answers)
        : answers_(std::move(answers)) {}
    ~ScriptedResolver() { release(); }

    BypassResolver fn() {
        return [this](const std::string& name) -> std::optional<std::vector<std::string>> {
            std::unique_lock lock(mu_);
            ++calls_[name];
            cv_.notify_all();
            if (name == "silent.example")
                cv_.wait(lock, [&] { return released_; });
            if (name == "slow.example") {
                cv_.wait(lock, [&] { return calls_.count("fast.example") != 0; });
                lock.unlock();
                std::this_thread::sleep_for(500ms);
                lock.lock();
            }
            if (name == "throws.example")
                throw std::runtime_error("resolver broke");
            auto it = answers_.find(name);
            return it == answers_.end() ? std::nullopt : it->second;
        };
    }
    int calls(const std::string& name) {
        std::lock_guard lock(mu_);
        return calls_[name];
    }
    int total_calls() {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& [name, count] : calls_)
            n += count;
        return n;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

  private:
    std::map<std::string, std::optional<std::vector<std::string>>> answers_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, int> calls_;
    bool released_ = false;
};

std::vector<config::builder::NodeDescriptor> servers(const std::vector<std::string>& list) {
    std::vector<config::builder::NodeDescriptor> out;
    for (const auto& s : list)
        out.push_back({"id-" + s, "name", s, 443, {}});
    return out;
}

std::vector<std::string> v6_then_v4(int v6, int v4) {
    std::vector<std::string> out;
    for (int i = 1; i <= v6; ++i)
        out.push_back("2001:db8::" + std::to_string(i));
    for (int i = 1; i <= v4; ++i)
        out.push_back("198.51.100." + std::to_string(i));
    return out;
}

TEST(NodeBypass, RoutesAndAddressesFollowTheRules) {
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        std::map<std::string, std::optional<std::vector<std::string>>> answers;
        std::vector<std::string> cidrs;
        std::map<std::string, std::string> resolved;
        int lookups;
    };
    std::vector<std::string> sixteen_v6;
    for (const auto& a : v6_then_v4(16, 0))
        sixteen_v6.push_back(a + "/128");
    const std::vector<Case> cases = {
        {"no nodes", {}, {}, {}, {}, 0},
        {"literals, trimmed, normalised and each once",
         {" 203.0.113.9 ", "2001:DB8:0::1", "203.0.113.9"},
         {},
         {"203.0.113.9/32", "2001:db8::1/128"},
         {},
         0},
        {"one lookup per name; the first IPv4 address among the answers",
         {"a.example", " a.example "},
         {{"a.example", v6_then_v4(2, 2)}},
         {"2001:db8::1/128", "2001:db8::2/128", "198.51.100.1/32", "198.51.100.2/32"},
         {{"a.example", "198.51.100.1"}},
         1},
        {"only the first sixteen answers count",
         {"many.example"},
         {{"many.example", v6_then_v4(17, 3)}},
         sixteen_v6,
         {{"many.example", "2001:db8::1"}},
         1},
        {"an address already routed as a literal is not added twice",
         {"203.0.113.9", "b.example"},
         {{"b.example", std::vector<std::string>{"203.0.113.9", "203.0.113.10"}}},
         {"203.0.113.9/32", "203.0.113.10/32"},
         {{"b.example", "203.0.113.9"}},
         1},
        {"failures, empty answers and a broken resolver record nothing",
         {"none.example", "empty.example", "throws.example", "c.example"},
         {{"none.example", std::nullopt},
          {"empty.example", std::vector<std::string>{}},
          {"c.example", std::vector<std::string>{"192.0.2.1"}}},
         {"192.0.2.1/32"},
         {{"c.example", "192.0.2.1"}},
         4},
        {"routes of names in the order their lookups finished",
         {"slow.example", "fast.example"},
         {{"slow.example", std::vector<std::string>{"192.0.2.7"}},
          {"fast.example", std::vector<std::string>{"192.0.2.8"}}},
         {"192.0.2.8/32", "192.0.2.7/32"},
         {{"slow.example", "192.0.2.7"}, {"fast.example", "192.0.2.8"}},
         2},
    };
    base::Runtime tasks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedResolver resolver(c.answers);
        const NodeBypass plan = node_bypass_plan_with(tasks, servers(c.servers), resolver.fn());
        EXPECT_EQ(plan.cidrs, c.cidrs);
        EXPECT_EQ(plan.resolved, c.resolved);
        EXPECT_EQ(resolver.total_calls(), c.lookups);
    }
}

TEST(NodeBypass, ANameThatDoesNotAnswerInTimeCostsOnlyItsNodes) {
    base::Runtime tasks;
    ScriptedResolver resolver({{"d.example", std::vector<std::string>{"192.0.2.9"}}});
    const NodeBypass plan =
        node_bypass_plan_with(tasks, servers({"silent.example", "d.example", "192.0.2.1"}), resolver.fn(),
                              BypassLimits{100ms, 300ms});
    EXPECT_EQ(plan.cidrs, (std::vector<std::string>{"192.0.2.1/32", "192.0.2.9/32"}));
    EXPECT_EQ(plan.resolved, (std::map<std::string, std::string>{{"d.example", "192.0.2.9"}}));
    EXPECT_EQ(resolver.calls("silent.example"), 1);
    resolver.release();
    tasks.shutdown();
}

TEST(NodeBypass, TheSystemResolverAnswersLocalhost) {
    const auto found = system_resolve("localhost");
    ASSERT_TRUE(found.has_value());
    ASSERT_FALSE(found->empty());
    for (const auto& a : *found)
        EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

}  // namespace
}  // namespace tolm::services
