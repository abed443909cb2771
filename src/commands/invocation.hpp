// One named command from the page as the dispatcher sees it, independent of the window: the name, the
// argument payload (a JSON object, or raw bytes) and the answer channel, which answers exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

namespace tolm::shell {
struct Invocation;
}

namespace tolm::commands {

using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, RawBytes>;

// The answer of one call: a success value or a rejection value (an error object or a JSON string). The first
// answer counts; later ones are dropped. Copies share the answer.
class Reply {
  public:
    using Deliver = std::function<void(bool ok, nlohmann::json value)>;

    Reply() = default;
    explicit Reply(Deliver deliver);

    void resolve(nlohmann::json value) const;
    void reject(nlohmann::json value) const;
    bool answered() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct Invocation {
    std::string command;
    Payload payload = nlohmann::json::object();
    Reply reply;
};

// The shell's invocation as the dispatcher's: the argument object as the payload, answers to its responder.
Invocation from_shell(shell::Invocation call);

}  // namespace tolm::commands
