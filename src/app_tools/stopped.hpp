// A tool call the user stops while work that cannot be cut off is still under way (a remote fetch that then
// writes, a job on an own server): the call answers at once that the work may or may not have taken effect,
// with the state it left, while the work goes on to its end and its outcome only reaches the log.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "src/app_tools/display.hpp"
#include "src/app_tools/envelope.hpp"

namespace ostrel::tools {
class ToolContext;
}

namespace tolm::app_tools {

// What a stopped call left, read when the stop came.
struct LeftState {
    std::string sentence;  // for the model, ends with "。" (may be empty)
    std::vector<display::Fact> facts;
    nlohmann::json data;  // the state as data
};

// Runs `work` on a task of its own and waits for its outcome until the call's token fires. `work` owns what
// it uses, since it may outlive the call. Stopped first, the answer reads the state `left` gives then:
// failed, CANCELLED, the summary "用户停止时{what}还在进行，可能已经生效，也可能还没有。" and the sentence,
// details {"reason": "stopped_while_running", "changed": "unknown", "state": data, "hint"}, data
// {"changed": "unknown", "state": data}, the display with the facts and changed unknown.
envelope::ToolOutcome until_stopped(const ostrel::tools::ToolContext& ctx, std::string_view what,
                                    std::function<envelope::ToolOutcome()> work,
                                    const std::function<LeftState()>& left);

}  // namespace tolm::app_tools
