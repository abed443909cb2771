/*
 * Implements the single-answer rule of named commands and the menu item factories. Copies of a
 * Responder share one State: resolve() and reject() compete for it through take(), the winner
 * calls the deliver callback, and the destructor delivers a rejection if nobody did.
 */
#include "platform/shell/shell.hpp"

#include <fmt/format.h>

namespace tolm::shell {

struct Responder::State {
    std::string command;
    Deliver deliver;
    std::mutex mu;
    bool answered = false;

    // Checks and sets under one lock, so of two threads answering at once exactly one gets true.
    // Delivery happens after the lock is released.
    bool take() {
        std::lock_guard lock(mu);
        if (answered)
            return false;
        answered = true;
        return true;
    }

    // No lock is needed: the last owner is gone, so no other thread can be answering.
    ~State() {
        if (!answered && deliver)
            deliver(false, fmt::format("Command {} answered nothing", command));
    }
};

Responder::Responder(std::string command, Deliver deliver) : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->deliver = std::move(deliver);
}

void Responder::resolve(nlohmann::json value) const {
    if (state_ && state_->take() && state_->deliver)
        state_->deliver(true, std::move(value));
}

void Responder::reject(nlohmann::json error) const {
    if (state_ && state_->take() && state_->deliver)
        state_->deliver(false, std::move(error));
}

bool Responder::answered() const {
    // A default-constructed Responder has no call to answer, so it counts as answered.
    if (!state_)
        return true;
    std::lock_guard lock(state_->mu);
    return state_->answered;
}

std::string command_not_found_text(std::string_view command) {
    return fmt::format("Command {} not found", command);
}

MenuItem MenuItem::custom(std::string id, std::string label, bool enabled,
                          std::optional<std::string> accelerator) {
    MenuItem item;
    item.kind = Kind::Custom;
    item.id = std::move(id);
    item.label = std::move(label);
    item.enabled = enabled;
    item.accelerator = std::move(accelerator);
    return item;
}

MenuItem MenuItem::predefined_item(PredefinedItem which) {
    MenuItem item;
    item.kind = Kind::Predefined;
    item.predefined = which;
    return item;
}

MenuItem MenuItem::separator() {
    MenuItem item;
    item.kind = Kind::Separator;
    return item;
}

}  // namespace tolm::shell
