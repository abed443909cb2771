// Test-only: a command called as the page calls it, through the command table and the dispatcher, over a
// service object.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "src/commands/bodies.hpp"
#include "src/commands/contract.hpp"
#include "src/commands/dispatch.hpp"

namespace tolm::commands::test {

// Expects a reply value to fit the shape its command's row declares.
inline void expect_reply_fits(std::string_view command, const nlohmann::json& value) {
    const Entry* entry = built_registry()->find(command);
    ASSERT_NE(entry, nullptr) << command;
    EXPECT_EQ(reply_faults(*entry, value), std::vector<std::string>{}) << command << ": " << value;
}

struct Answer {
    bool ok = false;
    nlohmann::json value;  // the reply, or the error as the page receives it
};

// The command's answer, a reply that fits its command's shape or an error; not ok with a null value, and a
// failed test, when none comes within two minutes.
inline Answer invoke(std::shared_ptr<services::VpnToolServices> services, const std::string& name,
                     nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    Context context{nullptr, std::move(services), nullptr};
    EXPECT_TRUE(handle_invoke(
        *built_registry(), context,
        Invocation{name, std::move(args), Reply(name, [promise, name](bool ok, nlohmann::json value) {
                       if (ok)
                           expect_reply_fits(name, value);
                       promise->set_value(Answer{ok, std::move(value)});
                   })}));
    auto answer = promise->get_future();
    if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << name << " did not answer";
        return {};
    }
    return answer.get();
}

// The command's answer, which must not be an error (the test fails when it is one); null, and a failed test,
// when none comes within two minutes.
inline nlohmann::json invoke_ok(std::shared_ptr<services::VpnToolServices> services, const std::string& name,
                                nlohmann::json args) {
    Answer answer = invoke(std::move(services), name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.value;
    return answer.value;
}

}  // namespace tolm::commands::test
