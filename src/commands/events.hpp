// The events the backend sends the page, each with its payload's shape, beside the command table: the names
// are base::UiEvents (the only events a sender can name), and this table must hold every one of them (checked
// when it compiles). The shapes, the named shapes they and the commands' replies share, and the check of a
// value against them.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ui_event.hpp"
#include "src/commands/shape.hpp"

namespace tolm::commands {

struct EventRow {
    base::UiEvent event;
    std::string_view payload;  // the payload's shape (shape.hpp)
};

struct NamedShape {
    std::string_view name;
    std::string_view shape;
};

// A named list of words: a word set of the replies and payloads, the list of the module that owns it.
struct WordList {
    std::string_view name;
    std::vector<std::string_view> words;
};

// Every event of base::UiEvents, in its order.
std::span<const EventRow> event_table();
// The shapes the events' payloads and the commands' replies name.
std::span<const NamedShape> named_shapes();
// The word sets the shapes name besides the command table's: the store's node sources, the layout's plain
// blocks and its action kinds.
const std::vector<WordList>& reply_word_sets();
// The names a shape may use: the named shapes, the command table's and the replies' word sets and the tool
// cards' fact keys.
const ShapeNames& shape_names();

// The faults of an event's payload against its declared shape (none: it fits).
std::vector<std::string> event_payload_faults(base::UiEvent event, const nlohmann::json& payload);

}  // namespace tolm::commands
