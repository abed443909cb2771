// Outside text placed between the tags the engine writes into prompts and tool results: "&", "<" and ">"
// become entities, so that the text cannot open or close a tag of its own.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

// "&" first, then "<" and ">", so that the ampersands of the entities are not escaped again.
std::string escape_markup(std::string_view text);

}  // namespace ostrel::core
