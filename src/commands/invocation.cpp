#include "src/commands/invocation.hpp"

#include <atomic>

#include "platform/shell/shell.hpp"

namespace tolm::commands {

struct Reply::State {
    Deliver deliver;
    std::atomic<bool> answered{false};
};

Reply::Reply(Deliver deliver) : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void Reply::resolve(nlohmann::json value) const {
    if (state_ && !state_->answered.exchange(true) && state_->deliver)
        state_->deliver(true, std::move(value));
}

void Reply::reject(nlohmann::json value) const {
    if (state_ && !state_->answered.exchange(true) && state_->deliver)
        state_->deliver(false, std::move(value));
}

bool Reply::answered() const {
    return state_ && state_->answered.load();
}

Invocation from_shell(shell::Invocation call) {
    Invocation out;
    out.command = std::move(call.command);
    out.payload = std::move(call.args);
    out.reply = Reply([responder = std::move(call.responder)](bool ok, nlohmann::json value) {
        if (ok)
            responder.resolve(std::move(value));
        else
            responder.reject(std::move(value));
    });
    return out;
}

}  // namespace tolm::commands
