// The shape of a JSON value the backend sends the page (a command's reply value, an event's payload), written
// in the small part of TypeScript's type syntax the page's contract uses, so that the same text is the
// generated type and the backend's own check of a value it sends:
//   string  number  boolean  null  unknown  'word'  T[]  T | U  (T)  { key: T; other?: U }  Record<string, T>
// and a name: a shape of the table's named shapes, or a word set of the command table (one of its words).
// An object has exactly its listed keys (`?`: the key may be left out); `number` is any JSON number.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::commands {

// What a name in a shape stands for: another shape's text, or the words of a word set.
struct ShapeName {
    std::string_view shape;                    // set for a named shape
    std::vector<std::string_view> words = {};  // else: the word set's words
};
using ShapeNames = std::function<std::optional<ShapeName>(std::string_view name)>;

// The faults of `value` against `shape`, one line each ("at .configs[0].name: expected string, got 5"); none
// when it fits. A shape that does not parse or names an unknown name is one fault.
std::vector<std::string> shape_faults(std::string_view shape, const nlohmann::json& value,
                                      const ShapeNames& names);

// Why `shape` does not parse, or a name it uses that `names` does not know; nothing when it is well formed.
std::optional<std::string> shape_error(std::string_view shape, const ShapeNames& names);

}  // namespace tolm::commands
