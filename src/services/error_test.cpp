#include "src/services/error.hpp"

#include <gtest/gtest.h>

#include "src/runtime_error/error.hpp"
#include "src/secrets/store.hpp"
#include "src/store/error.hpp"

namespace tolm::services {
namespace {

ServiceError of(const Error& e) {
    EXPECT_NE(e.service(), nullptr);
    return e.service() ? *e.service() : ServiceError{};
}

TEST(ServiceErrors, BuildersAndReaders) {
    Error store = from_store(store::StoreError::sqlite("disk I/O error"));
    EXPECT_EQ(of(store), (ServiceError{"INTERNAL", "sqlite error: disk I/O error", false, std::nullopt}));
    EXPECT_EQ(store.display(), "INTERNAL: sqlite error: disk I/O error");
    EXPECT_EQ(of(from_store(store::StoreError::not_found("x"))).code, "NOT_FOUND");
    EXPECT_EQ(of(from_store(store::StoreError::invalid("bad"))).code, "INVALID_ARGUMENT");
    EXPECT_EQ(of(from_runtime(runtime::RuntimeError::start_timeout(12000))),
              (ServiceError{"RUNTIME_START_TIMEOUT", "runtime startup timed out after 12000 ms", false,
                            std::nullopt}));
    EXPECT_EQ(of(from_secret(secrets::SecretError::not_installed())).code, "SECRET_STORE");

    EXPECT_EQ(service_reason(svc_error_with_details("PRECONDITION_FAILED", "m", {{"reason", "no_config"}})),
              "no_config");
    EXPECT_TRUE(service_reason(svc_error("X", "m")).is_null());
    const Error other = Error::other("socket closed");
    EXPECT_TRUE(service_reason(other).is_null());
    EXPECT_EQ(user_message(other), "socket closed");
    EXPECT_EQ(user_message(svc_error("X", "给用户看的")), "给用户看的");

    EXPECT_EQ(of(runtime_busy_error()), (ServiceError{"TIMEOUT", "后台组件正在执行长操作，稍后再试", true,
                                                      nlohmann::json{{"reason", "runtime_busy"}}}));
    EXPECT_FALSE(of(cancelled_connection_error()).retryable);
    EXPECT_EQ(of(superseded_error("m", true)).details,
              (nlohmann::json{
                  {"reason", "cancelled"}, {"superseded_start", true}, {"superseded_stop_failed", true}}));
    EXPECT_EQ(of(superseded_error("m", false)).code, "PRECONDITION_FAILED");
    EXPECT_EQ(of(svc_error("A", "b")).debug(),
              "ServiceError { code: \"A\", message: \"b\", retryable: false, details: None }");
}

TEST(ServiceErrors, ConnectModesAreCaseSensitive) {
    EXPECT_TRUE(validate_connect_mode("tun"));
    EXPECT_TRUE(validate_connect_mode("system_proxy"));
    auto upper = validate_connect_mode("TUN");
    ASSERT_FALSE(upper);
    EXPECT_EQ(of(upper.error()), (ServiceError{"INVALID_ARGUMENT", "不支持的连接方式：TUN", false,
                                               nlohmann::json{{"reason", "invalid_connect_mode"}}}));
}

TEST(ServiceErrors, ConnectChangedAndOldConnectionStopped) {
    // Rebuilt without the retryable flag, details kept; another module's error becomes INTERNAL.
    auto busy = of(with_connect_changed(runtime_busy_error(), "none"));
    EXPECT_FALSE(busy.retryable);
    EXPECT_EQ(busy.details, (nlohmann::json{{"connect_changed", "none"}, {"reason", "runtime_busy"}}));
    EXPECT_EQ(of(with_connect_changed(Error::other("boom"), "none")),
              (ServiceError{"INTERNAL", "boom", false, nlohmann::json{{"connect_changed", "none"}}}));

    auto marked = of(mark_old_connection_stopped(
        svc_error_with_details("X", "m", {{"old_connection_stopped", false}, {"k", 1}}), true));
    EXPECT_EQ(marked.details, (nlohmann::json{{"k", 1}, {"old_connection_stopped", true}}));
    EXPECT_EQ(mark_old_connection_stopped(Error::other("o"), true).display(), "o");
}

TEST(ServiceErrors, WhatAConnectFailureChanged) {
    using J = nlohmann::json;
    struct Case {
        std::string code;
        std::string message;
        J details;
        std::string expected;
    };
    const Case cases[] = {
        {"X", "m", J(), "none"},
        {"X", "m", {{"old_connection_stopped", false}, {"reason", "no_config"}}, "unknown"},
        {"X", "m", {{"old_connection_stopped", true}, {"reason", "no_config"}}, "restored"},
        {"X", "m", {{"superseded_start", true}}, "restored"},
        {"X", "m", {{"superseded_start", true}, {"superseded_stop_failed", true}}, "unknown"},
        {"X", "m", {{"reason", "proxy_restore_failed"}}, "unknown"},
        {"X", "m", {{"runtime_log_tail", "t"}, {"proxy_restore_failed", true}}, "unknown"},
        {"tun_start_failed",
         "m",
         {{"detail",
           {{"reason", "takeover_incomplete"},
            {"stopped", true},
            {"residual_routes", false},
            {"dns_flushed", true}}}},
         "restored"},
        {"tun_start_failed",
         "m",
         {{"detail",
           {{"reason", "takeover_incomplete"},
            {"stopped", true},
            {"residual_routes", true},
            {"dns_flushed", true}}}},
         "unknown"},
        {"tun_start_failed", "m", {{"detail", {{"reason", "node_server_unresolved"}}}}, "none"},
        {"tun_start_failed", "m", J(), "unknown"},
        {"helper_missing", "m", {{"reason", "helper_missing"}}, "none"},
        {"RUNTIME_EXITED", "m", J(), "restored"},
        {"RUNTIME_PORT_UNAVAILABLE", "m", {{"runtime_log_tail", "t"}}, "restored"},
        {"INTERNAL", "设置系统代理失败：x", J(), "restored"},
        {"INTERNAL", "设置系统代理失败：x", {{"proxy_restore_failed", true}}, "unknown"},
        {"NOT_FOUND", "配置不存在", J(), "none"},
    };
    for (const auto& c : cases) {
        Error e = c.details.is_null() ? svc_error(c.code, c.message)
                                      : svc_error_with_details(c.code, c.message, c.details);
        EXPECT_EQ(connect_changed_state(e), c.expected) << c.code << " " << c.details.dump();
    }
    EXPECT_EQ(connect_changed_state(Error::other("x")), "none");
}

}  // namespace
}  // namespace tolm::services
