// What the connection tools share: the field readers and display facts of src/app_tools under short names,
// the change marker of a failed connect, sentences appended to a message, and running a service call on the
// task runtime with a time limit.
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
#include "src/app_commands/questions.hpp"
#include "src/app_tools/display.hpp"
#include "src/app_tools/envelope.hpp"
#include "src/app_tools/fields.hpp"
#include "src/services/error.hpp"

namespace tolm::net_tools {

using app_tools::display::Changed;
using app_tools::display::FactKey;
using app_tools::envelope::NextAction;
using app_tools::envelope::OrvenError;
using app_tools::envelope::ToolOutcome;
using nlohmann::json;

using app_tools::array_at;
using app_tools::bool_at;
using app_tools::count_at;
using app_tools::int_at;
using app_tools::nonempty_text_at;
using app_tools::object_at;
using app_tools::text_at;
using app_tools::display::fact;

// From a ServiceError's "connect_changed": "none" and "restored" as such, anything else "unknown".
app_tools::display::Changed changed_of(const services::Error& error);

// Appends "。" unless the text is empty or already ends with one, then the sentence.
void push_sentence(std::string& text, std::string_view sentence);

// Shows a confirmation card (options in order) for the session's request and waits for the user's answer
// text: the empty text when the card expired, was dropped or the token fired.
std::string ask_on_card(app_commands::questions::Registry& questions, const std::string& session_id,
                        const std::string& request_id, std::string question, std::vector<std::string> options,
                        app_commands::questions::QuestionExtras extras, const base::CancellationToken& token);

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
