// What the connection tools share: reading fields of a service answer (a missing field or one of another
// JSON type counts as absent), display facts, the change marker of a failed connect, sentences appended to a
// message, and running a service call on the task runtime with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/runtime.hpp"
#include "src/agent/questions.hpp"
#include "src/services/error.hpp"
#include "src/tools/display.hpp"
#include "src/tools/envelope.hpp"

namespace tolm::net_tools {

using nlohmann::json;
using tools::display::Changed;
using tools::display::FactKey;
using tools::envelope::NextAction;
using tools::envelope::OrvenError;
using tools::envelope::ToolOutcome;

// value[key] when value is an object holding a text there.
const std::string* text_at(const json& value, std::string_view key);
// The same, for a text that is not empty.
const std::string* nonempty_text_at(const json& value, std::string_view key);
// value[key] when it is a non-negative integer.
std::optional<std::uint64_t> count_at(const json& value, std::string_view key);
// value[key] when it is an integer within the signed 64-bit range.
std::optional<std::int64_t> int_at(const json& value, std::string_view key);
// value[key] when it is a boolean.
std::optional<bool> bool_at(const json& value, std::string_view key);
// value[key] when it is an array.
const json* array_at(const json& value, std::string_view key);
// value[key] when it is an object.
const json* object_at(const json& value, std::string_view key);

tools::display::Fact fact(tools::display::FactKey key, std::optional<json> params = std::nullopt);

// From a ServiceError's "connect_changed": "none" and "restored" as such, anything else "unknown".
tools::display::Changed changed_of(const services::Error& error);

// Appends "。" unless the text is empty or already ends with one, then the sentence.
void push_sentence(std::string& text, std::string_view sentence);

// Shows a confirmation card (options in order) for the session's request and waits for the user's answer
// text: the empty text when the card expired, was dropped or the token fired.
std::string ask_on_card(agent::questions::Registry& questions, const std::string& session_id,
                        const std::string& request_id, std::string question, std::vector<std::string> options,
                        agent::questions::QuestionExtras extras, const base::CancellationToken& token);

// How a limited call ended without an answer.
enum class LimitedEnd { TimedOut, Cancelled };

// Runs `call` on the task runtime and waits at most `limit` for its answer (the token ends the wait too); an
// abandoned call is left to finish on its own.
template <class Call>
auto run_limited(Call call, std::chrono::milliseconds limit, const base::CancellationToken& token)
    -> base::Result<std::invoke_result_t<Call&>, LimitedEnd> {
    auto task = base::spawn(std::move(call));
    auto joined = task.join(limit, token);
    if (joined)
        return std::move(*joined);
    if (joined.error().kind == base::TaskErrorKind::failed)
        std::rethrow_exception(joined.error().exception);
    return base::err(joined.error().kind == base::TaskErrorKind::cancelled ? LimitedEnd::Cancelled
                                                                           : LimitedEnd::TimedOut);
}

}  // namespace tolm::net_tools
