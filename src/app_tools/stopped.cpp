#include "src/app_tools/stopped.hpp"

#include <fmt/format.h>

#include <atomic>
#include <memory>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "engine/tools/tool_context.hpp"

namespace tolm::app_tools {

namespace {

constexpr std::string_view kTarget = "tolm_lib::tools::envelope";
constexpr std::string_view kHint = "先看清现在的状态再决定下一步，不要直接重试";

envelope::ToolOutcome stopped_outcome(std::string_view what, LeftState left) {
    std::string message = fmt::format("用户停止时{}还在进行，可能已经生效，也可能还没有。", what);
    message += left.sentence;
    auto error = envelope::OrvenError::make("CANCELLED", std::move(message))
                     .with_details(nlohmann::json{{"reason", "stopped_while_running"},
                                                  {"changed", "unknown"},
                                                  {"state", left.data},
                                                  {"hint", kHint}});
    auto outcome = envelope::ToolOutcome::fail(std::move(error))
                       .with_display(std::move(left.facts), display::Changed::Unknown);
    outcome.data = nlohmann::json{{"changed", "unknown"}, {"state", std::move(left.data)}};
    return outcome;
}

}  // namespace

envelope::ToolOutcome until_stopped(const ostrel::tools::ToolContext& ctx, std::string_view what,
                                    std::function<envelope::ToolOutcome()> work,
                                    const std::function<LeftState()>& left) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto task = base::spawn_blocking([work = std::move(work), stopped, what = std::string(what)] {
        auto outcome = work();
        if (stopped->load())
            base::log::info(kTarget, "停止后才结束的{}：ok={} {}", what, outcome.ok, outcome.summary);
        return outcome;
    });
    auto joined = task.join(base::kForever, ctx.cancel_token);
    if (joined)
        return std::move(*joined);
    if (joined.error().kind == base::TaskErrorKind::failed)
        std::rethrow_exception(joined.error().exception);
    stopped->store(true);
    // The work may have ended in the meantime: then what it did is the answer.
    if (auto ended = task.join(std::chrono::milliseconds(0)))
        return std::move(*ended);
    base::log::info(kTarget, "用户停止时{}还在进行，结果不确定", what);
    return stopped_outcome(what, left());
}

}  // namespace tolm::app_tools
