// The profile field checks, case by case: what passes (and in which form it is stored) and the first failure.
#include "src/services/profiles/profile_checks.hpp"

#include <gtest/gtest.h>

#include "src/store/error.hpp"

namespace tolm::services {
namespace {

using nlohmann::json;

// "ok" or "{reason}|{message}" of a failed check.
template <class T>
std::string outcome(const ServiceResult<T>& r) {
    if (r)
        return "ok";
    // service() is null for an error of another kind; the display text then stands in, so the
    // comparison fails with something readable.
    const ServiceError* s = r.error().service();
    // This needs details that hold a "reason". An INTERNAL error from config_store_error has none,
    // so the last test reads its code directly instead of calling outcome.
    return s == nullptr ? r.error().display()
                        : s->details->at("reason").get<std::string>() + "|" + s->message;
}

TEST(ProfileChecks, DnsSettings) {
    EXPECT_EQ(validate_dns(std::nullopt).value(), json::parse(R"({"local":[],"mode":"auto","remote":[]})"));
    // The unknown member "extra" is dropped, and the missing "remote" comes back as an empty
    // array.
    EXPECT_EQ(validate_dns(json::parse(R"({"mode":"custom","local":["192.0.2.53"],"extra":1})")).value(),
              json::parse(R"({"local":["192.0.2.53"],"mode":"custom","remote":[]})"));
    // A mode of 7 and a string for "local" both count as missing, not as errors. The repeated
    // remote address stays twice, since nothing removes duplicates.
    EXPECT_EQ(
        validate_dns(json::parse(R"({"mode":7,"local":"1.1.1.1","remote":["2001:db8::53","2001:db8::53"]})"))
            .value(),
        json::parse(R"({"local":[],"mode":"auto","remote":["2001:db8::53","2001:db8::53"]})"));
    // Inputs with two faults pin the order of the checks. The ten-item list starts with "x" and is
    // over the limit of 3, yet the address is reported, because items are parsed before they are
    // counted.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"null", "invalid_dns|DNS 配置必须是对象"},
        {R"("auto")", "invalid_dns|DNS 配置必须是对象"},
        {R"({"mode":"AUTO"})", "invalid_dns|DNS mode 只能是 auto 或 custom"},
        {R"({"mode":"custom"})", "invalid_dns|自定义 DNS 至少需要一个本地候选"},
        {R"({"mode":"custom","local":"1.1.1.1"})", "invalid_dns|自定义 DNS 至少需要一个本地候选"},
        {R"({"local":["1.1.1.1",5]})", "invalid_dns|DNS 候选必须是字符串数组"},
        {R"({"local":["dns.example"]})", "invalid_dns|DNS 地址不合法：dns.example"},
        {R"({"local":["1.1.1.1:53"]})", "invalid_dns|DNS 地址不合法：1.1.1.1:53"},
        {R"({"local":[" 1.1.1.1"]})", "invalid_dns|DNS 地址不合法： 1.1.1.1"},
        {R"({"remote":["[::1]"]})", "invalid_dns|DNS 地址不合法：[::1]"},
        {R"({"local":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4"]})",
         "invalid_dns|DNS 候选数量超出上限（本地 3 个、境外 2 个）"},
        {R"({"local":["x","1","2","3","4","5","6","7","8","9"]})", "invalid_dns|DNS 地址不合法：x"},
        {R"({"local":["1.1.1.1","1.1.1.2","1.1.1.3"],"remote":["8.8.8.8","::ffff:8.8.4.4"]})", "ok"},
    };
    // The streamed input names the failing row, since all rows share this one line.
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(outcome(validate_dns(json::parse(text))), expected) << text;
}

TEST(ProfileChecks, TunExclusions) {
    using List = std::vector<std::string>;
    // The results are stored as written: "032" is read as 32 and passes, but keeps its zero. A
    // prefix of 0 is the lower edge and passes too.
    EXPECT_EQ(
        validate_tun_excludes("tun", List{"10.0.0.0/8", "fd00::/8", "10.0.0.0/0", "10.1.2.3/032"}).value(),
        (json{"10.0.0.0/8", "fd00::/8", "10.0.0.0/0", "10.1.2.3/032"}));
    // Without entries the capture mode does not matter, and an absent list is stored like an empty
    // one.
    EXPECT_EQ(validate_tun_excludes("system_proxy", List{}).value(), json::array());
    EXPECT_EQ(validate_tun_excludes("system_proxy", std::nullopt).value(), json::array());
    EXPECT_EQ(outcome(validate_tun_excludes("system_proxy", List{"10.0.0.0/8"})),
              "invalid_tun_excludes|内网排除只在接管全部流量时使用");
    // The list is one over the limit and each entry is malformed, so this shows that the count is
    // checked before the entries.
    EXPECT_EQ(outcome(validate_tun_excludes("tun", List(33, "bad"))),
              "invalid_tun_excludes|内网排除最多 32 项");
    // A valid block comes first, so the loop has to get past it to the bad one. The prefixes 33
    // and 129 are each one above the limit of their family.
    for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8/9", "host/8"})
        EXPECT_EQ(outcome(validate_tun_excludes("tun", List{"10.0.0.0/8", bad})),
                  std::string("invalid_cidr|网段格式不合法：") + bad);
}

TEST(ProfileChecks, RoutingModesAndTargets) {
    EXPECT_EQ(outcome(validate_routing_mode("direct")), "ok");
    EXPECT_EQ(outcome(validate_routing_mode("proxy_all")), "ok");
    EXPECT_EQ(outcome(validate_routing_mode("proxy_selected")),
              "routing_mode_not_supported|分流方式只有 direct / proxy_all 两档");
    // Case is not folded, and a wrong word is echoed in the message; for an empty mode the message
    // ends after the colon.
    EXPECT_EQ(outcome(validate_routing_mode("Direct")), "invalid_routing_mode|不支持的分流策略：Direct");
    EXPECT_EQ(outcome(validate_routing_mode("")), "invalid_routing_mode|不支持的分流策略：");

    auto category = [](std::string id, bool classifiable) {
        rules::Category c;
        c.id = std::move(id);
        c.dns_classifiable = classifiable;
        return c;
    };
    // The id "twice" appears as usable and then as unusable; the later entry counts, which the
    // unusable case below relies on.
    const std::vector<rules::Category> cats = {category("ai", true), category("ip", false),
                                               category("twice", true), category("twice", false)};
    // Both lists are empty, so the reason shows that missing targets are reported before missing
    // rules.
    EXPECT_EQ(outcome(check_targets({}, {})), "route_targets_empty|指定服务走 VPN 时至少要选一个分类");
    EXPECT_EQ(outcome(check_targets({"ai"}, {})), "rules_not_ready|规则数据尚未就绪");
    EXPECT_EQ(outcome(check_targets({"ai", "ai"}, cats)), "ok");
    // "ip" is unusable but goes unmentioned, because unknown ids are reported first. "nope" was
    // given twice and is listed twice.
    auto unknown = check_targets({"ai", "nope", "ip", "nope"}, cats);
    EXPECT_EQ(unknown.error().service()->code, "NOT_FOUND");
    EXPECT_EQ(unknown.error().service()->details->at("unknown"), (json{"nope", "nope"}));
    auto unusable = check_targets({"ip", "twice"}, cats);
    EXPECT_EQ(unusable.error().service()->code, "UNSUPPORTED");
    EXPECT_EQ(unusable.error().service()->details->at("categories"), (json{"ip", "twice"}));
    // With the order turned round the usable entry comes last, so the same id passes.
    const std::vector<rules::Category> reversed = {category("twice", false), category("twice", true)};
    EXPECT_EQ(outcome(check_targets({"twice"}, reversed)), "ok");
}

TEST(ProfileChecks, StoreErrorsOfProfileWrites) {
    auto code_of = [](const store::StoreError& e) { return config_store_error(e).service()->code; };
    // The bare Error is wrapped in a ServiceResult<void> because outcome takes a result.
    EXPECT_EQ(outcome(ServiceResult<void>(base::err(config_store_error(store::StoreError::not_found("x"))))),
              "not_found|记录不存在");
    // The known phrase sits inside a longer message: it is found as a substring, and the answer
    // carries the fixed text, not the store's.
    EXPECT_EQ(outcome(ServiceResult<void>(base::err(
                  config_store_error(store::StoreError::invalid("保存失败：配置名已存在，换一个"))))),
              "duplicate_name|配置名已存在");
    EXPECT_EQ(code_of(store::StoreError::invalid("配置名已存在")), "CONFLICT");
    EXPECT_EQ(outcome(ServiceResult<void>(
                  base::err(config_store_error(store::StoreError::invalid("配置名不能为空"))))),
              "invalid_argument|配置名不能为空");
    const Error sqlite = config_store_error(store::StoreError::sqlite("disk I/O error"));
    EXPECT_EQ(sqlite.service()->code, "INTERNAL");
    // No details means no "reason" for callers to branch on, just the code and the message.
    EXPECT_FALSE(sqlite.service()->details);
}

}  // namespace
}  // namespace tolm::services
