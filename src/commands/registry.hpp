// The one table of the page's named commands: all 125 names, each with its argument list, what it takes from
// the backend, whether it runs on the delivering thread, the area that owns its body, and the body once that
// area has bound it. A name whose body is not bound answers INTERNAL with {"reason": "not_built"}.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/app_commands/errors.hpp"
#include "src/commands/decode.hpp"

namespace tolm::app_commands {
class AppState;
}
namespace tolm::services {
class VpnToolServices;
}
namespace tolm::shell {
class Shell;
}

namespace tolm::commands {

inline constexpr std::size_t kCommandCount = 125;

enum class Mode { Sync, Async };
// What a body takes from the backend besides its arguments.
enum class Injected { None, State, App };

using app_commands::errors::CommandResult;

// What bodies may reach: the shared application state with its service object, and the application handle.
struct Context {
    std::shared_ptr<app_commands::AppState> state;
    std::shared_ptr<services::VpnToolServices> services;
    std::shared_ptr<shell::Shell> app;
};

// A body: the decoded arguments (decode.hpp) and the context; answers the reply value or the rejection value.
using Handler = std::function<CommandResult(const nlohmann::json& args, const Context& context)>;

struct Entry {
    std::string_view name;
    std::string_view owner;
    std::vector<ArgSpec> args;
    Injected injected;
    Mode mode;
    Handler handler;  // empty until bound
    // The body gets the payload itself instead of decoded arguments (null for a payload of raw bytes).
    bool whole_payload = false;
    // The shape of the reply value on success (shape.hpp), or empty where it is not declared.
    std::string_view reply = {};
    // The codes of the error values the command may answer with (every one has a text in the page).
    std::vector<std::string_view> errors = {};
};

// The INTERNAL error with {"reason": "not_built"}.
nlohmann::json not_built();

class Registry {
  public:
    // The whole table, nothing bound.
    Registry();

    // The entry of exactly this name (byte for byte), or null. Allocates nothing.
    const Entry* find(std::string_view name) const;
    // Binds the body of a table name; false for a name outside the table.
    bool bind(std::string_view name, Handler handler);
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace tolm::commands
