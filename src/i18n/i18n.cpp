/*
 * Turns environment variables into a language tag, and a tag plus a stored choice into "zh" or
 * "en". The two steps are separate: a tag such as "de_DE" is returned as found and becomes "en"
 * only in resolve_tag. The order of variables works on a lookup function passed in, and the
 * overload without arguments supplies std::getenv for it.
 */
#include "src/i18n/i18n.hpp"

#include <cstdlib>

#include "base/utf8.hpp"

namespace tolm::i18n {

namespace {

// The value of a variable when it is set, valid UTF-8 and not blank; trimmed.
std::optional<std::string> usable(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !base::utf8::is_valid(*value))
        return std::nullopt;
    const auto trimmed = base::utf8::trim(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

std::string read_system_language_tag(const EnvLookup& env) {
    // LANGUAGE lists the preferred languages in order ("zh_CN:en"); its first entry is the first choice.
    if (auto language = usable(env, "LANGUAGE")) {
        // Without a colon the whole value is the first entry. ":en" gives an empty one, and then
        // the locale variables decide, not the "en" after it.
        const auto first = base::utf8::trim(std::string_view(*language).substr(0, language->find(':')));
        if (!first.empty())
            return std::string(first);
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto value = usable(env, name))
            return *value;
    return {};
}

std::string read_system_language_tag() {
    return read_system_language_tag([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    });
}

const std::string& system_language_tag() {
    // Initialised once even when threads arrive together; later changes to the environment go
    // unseen.
    static const std::string tag = read_system_language_tag();
    return tag;
}

std::string resolve_tag(std::string_view tag) {
    tag = base::utf8::trim(tag);
    // "zh_CN.UTF-8" is cut to "zh"; "zho" has no separator, stays whole and so resolves to "en".
    const auto primary = tag.substr(0, tag.find_first_of("-_."));
    return base::utf8::to_ascii_lower(primary) == "zh" ? "zh" : "en";
}

std::string resolve_with_tag(std::string_view choice, std::string_view system_tag) {
    choice = base::utf8::trim(choice);
    if (choice == "zh" || choice == "en")
        return std::string(choice);
    return resolve_tag(system_tag);
}

}  // namespace tolm::i18n
