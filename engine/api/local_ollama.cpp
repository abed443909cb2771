/*
 * Lists the models of Ollama and LM Studio servers through their native routes, which tell more
 * about context sizes than a bare list of ids. For Ollama, the tag listing names the models, one
 * further request per name fetches its details, and the records are then sorted with coding models
 * first. For LM Studio a single answer is validated as a whole and yields one record per distinct
 * loaded instance id. The two report trouble differently: a failed Ollama listing gives a
 * ProviderError, while LM Studio discovery gives an empty optional without a reason.
 */
#include "engine/api/local_ollama.hpp"

#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cwctype>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "engine/api/error_handling.hpp"

namespace ostrel::api {

namespace {

using json = nlohmann::json;
namespace utf8 = tolm::base::utf8;

// Made once, on first use, and kept for the life of the process. It can be null when the system
// lacks the locale; map_case checks for that and then leaves text unchanged.
locale_t utf8_locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Simple per-character case mapping through the C library's UTF-8 tables.
std::string map_case(std::string_view text, bool upper) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto d = utf8::decode_at(text, pos);
        // A decode of length 0 still moves one byte forward, otherwise the loop would never end.
        std::size_t len = d.length == 0 ? 1 : d.length;
        // Bytes that are not valid UTF-8 are copied as they are, so mapping never drops part of a
        // name.
        if (!d.valid || utf8_locale() == static_cast<locale_t>(nullptr)) {
            out.append(text.substr(pos, len));
        } else {
            auto c = static_cast<wint_t>(d.scalar);
            utf8::append(out, static_cast<char32_t>(upper ? towupper_l(c, utf8_locale())
                                                          : towlower_l(c, utf8_locale())));
        }
        pos += len;
    }
    return out;
}

// Sizes above the 32-bit range are clamped rather than wrapped, so a huge context never reads as a tiny one.
std::optional<std::uint32_t> low_u32(const json& value) {
    if (value.is_number_unsigned())
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), UINT32_MAX));
    // Reached for values held as signed integers. Negative numbers, fractions, strings and null
    // fall through to none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(std::min<std::int64_t>(value.get<std::int64_t>(), UINT32_MAX));
    return std::nullopt;
}

// The whole text must be consumed: "7" and "1.5" pass, while "8x7" stops at the "x" and fails.
bool parses_as_float(std::string_view text) {
    if (text.empty())
        return false;
    double value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

ProviderError ollama_error(const ProviderId& id, std::optional<std::uint16_t> status, std::string message) {
    return ProviderError{id, ProviderError::Other{status, std::move(message), std::nullopt}};
}

// A record together with the two sort keys that ModelInfo does not receive; the keys are dropped
// once the list is ordered.
struct Detail {
    ModelInfo info;
    bool coding = false;
    std::uint64_t parameters = 0;
};

// Has no error result: when the request fails, the status is outside 2xx or the body does not
// parse, the model keeps the defaults of 4096 context and 2048 output. One model without details
// therefore does not cost the caller the rest of the listing.
Detail fetch_ollama_model_info(const OpenAiCompatProvider& provider, const std::string& root,
                               const std::string& name, const CancellationToken& cancel) {
    Detail d;
    // Lower-casing first lets a name such as "CodeLlama" count as a coding model.
    d.coding = map_case(name, false).find("code") != std::string::npos;
    std::uint32_t context = 4096;
    std::uint32_t output = 2048;
    tolm::base::HttpRequest request;
    request.method = "POST";
    request.url = root + "/api/show";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json{{"name", name}}.dump();
    if (auto response = provider.client().send(request, cancel);
        response && response->status >= 200 && response->status <= 299) {
        if (auto show = tolm::base::parse_json(response->body)) {
            if (show->is_object()) {
                if (auto info = show->find("model_info"); info != show->end() && info->is_object()) {
                    // The count serves only for sorting. When it is absent or unusable it stays 0,
                    // which puts the model last in its group.
                    if (auto count = info->find("general.parameter_count"); count != info->end()) {
                        if (count->is_number_unsigned())
                            d.parameters = count->get<std::uint64_t>();
                        else if (count->is_number_integer() && count->get<std::int64_t>() >= 0)
                            d.parameters = static_cast<std::uint64_t>(count->get<std::int64_t>());
                    }
                    // A second chance for models whose own name does not show it; this can only
                    // set the flag, never clear it.
                    if (auto base = info->find("general.basename");
                        base != info->end() && base->is_string() &&
                        base->get_ref<const std::string&>().find("code") != std::string::npos)
                        d.coding = true;
                }
            }
            // Outside the object check because extract_num_ctx itself answers none for anything
            // but an object.
            context = extract_num_ctx(*show).value_or(4096);
            // Half the context, at most 4096: a context of 2048 gives 1024, one of 131072 gives
            // 4096.
            output = std::min<std::uint32_t>(context / 2, 4096);
        }
    }
    d.info = ModelInfo{name,         provider.id(), ollama_display_name(name), context, output,
                       std::nullopt, std::nullopt};
    return d;
}

}  // namespace

// Looks in three places and takes the first usable number: the known "model_info" keys, then any
// key there ending in ".context_length", then a "num_ctx" line in the "parameters" text. The
// parameters are thus consulted only when "model_info" yields nothing.
std::optional<std::uint32_t> extract_num_ctx(const json& show) {
    if (!show.is_object())
        return std::nullopt;
    if (auto info = show.find("model_info"); info != show.end() && info->is_object()) {
        static constexpr std::array<std::string_view, 10> kKeys{
            "llama.context_length",      "qwen2.context_length",     "gemma.context_length",
            "gemma2.context_length",     "phi3.context_length",      "mistral.context_length",
            "starcoder2.context_length", "deepseek2.context_length", "command-r.context_length",
            "granite.context_length"};
        // A key whose value low_u32 refuses does not end the search; the next key is tried.
        for (auto key : kKeys)
            if (auto it = info->find(key); it != info->end())
                if (auto v = low_u32(*it))
                    return v;
        for (const auto& [key, value] : info->items()) {
            std::string_view k(key);
            // The suffix is 15 characters long, and the size test must come first, since the
            // subtraction would wrap around for a shorter key.
            if (k.size() >= 15 && k.substr(k.size() - 15) == ".context_length")
                if (auto v = low_u32(value))
                    return v;
        }
    }
    if (auto params = show.find("parameters"); params != show.end() && params->is_string()) {
        std::string_view rest(params->get_ref<const std::string&>());
        while (true) {
            std::size_t nl = rest.find('\n');
            // Without a further line feed nl is npos, so this takes all that remains; the last
            // line is still examined before the loop breaks.
            std::string_view line = rest.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            line = utf8::trim(line);
            if (line.substr(0, 7) == "num_ctx") {
                std::string_view number = utf8::trim(line.substr(7));
                // std::from_chars does not accept a leading plus sign, so it is removed here.
                if (!number.empty() && number.front() == '+')
                    number.remove_prefix(1);
                std::uint32_t value = 0;
                auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
                // Only a line that is a plain number to its end counts. "num_ctx 8192" gives 8192;
                // a negative number, trailing text or a value above 32 bits makes the search go on
                // to the next line. Unlike low_u32, nothing is clamped here.
                if (!number.empty() && ec == std::errc() && ptr == number.data() + number.size())
                    return value;
            }
            if (nl == std::string_view::npos)
                break;
            rest.remove_prefix(nl + 1);
        }
    }
    return std::nullopt;
}

// Builds a readable name from "base:tag". For "qwen2.5-coder:7b-instruct-q4_K_M" the base becomes
// "Qwen2.5 Coder", "7b" is taken as the size, "instruct" is passed over and "q4_K_M" is the
// quantization, giving "Qwen2.5 Coder (7B, Q4_K_M)". A name without a tag is treated as "latest"
// and gets no parentheses.
std::string ollama_display_name(std::string_view name) {
    std::size_t colon = name.find(':');
    std::string_view base = name.substr(0, colon);
    std::string_view tag =
        colon == std::string_view::npos ? std::string_view("latest") : name.substr(colon + 1);

    std::string spaced(base);
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    std::string shown;
    std::size_t pos = 0;
    while (pos < spaced.size()) {
        // Words are runs between white space characters.
        while (pos < spaced.size()) {
            auto d = utf8::decode_at(spaced, pos);
            // An invalid byte is not white space, so it starts a word and is kept in the output.
            if (!d.valid || !utf8::is_whitespace(d.scalar))
                break;
            pos += d.length;
        }
        std::size_t start = pos;
        while (pos < spaced.size()) {
            auto d = utf8::decode_at(spaced, pos);
            std::size_t len = d.length == 0 ? 1 : d.length;
            if (d.valid && utf8::is_whitespace(d.scalar))
                break;
            pos += len;
        }
        // Happens when only trailing white space was left; pos is then at the end and the outer
        // loop stops.
        if (pos == start)
            continue;
        std::string_view word = std::string_view(spaced).substr(start, pos - start);
        auto first = utf8::decode_at(word, 0);
        std::size_t first_len = first.length == 0 ? 1 : first.length;
        if (!shown.empty())
            shown.push_back(' ');
        // Only the first character is mapped, by its full UTF-8 length; the rest of the word keeps
        // its own capitals.
        shown += map_case(word.substr(0, first_len), true);
        shown += word.substr(first_len);
    }
    if (tag == "latest")
        return shown;
    std::string size, quant;
    std::size_t p = 0;
    // The bound includes tag.size() because a tag ending in a dash sets p exactly there; the part
    // is then empty and the loop breaks.
    while (p <= tag.size()) {
        std::size_t dash = tag.find('-', p);
        std::string_view part =
            tag.substr(p, dash == std::string_view::npos ? std::string_view::npos : dash - p);
        if (!part.empty()) {
            std::string lower = map_case(part, false);
            std::string_view stripped(lower);
            bool ends_b = !stripped.empty() && stripped.back() == 'b';
            while (!stripped.empty() && stripped.back() == 'b')
                stripped.remove_suffix(1);
            // The size test needs a number before the "b", so a word that merely ends in "b" is
            // not mistaken for a size. If several parts qualify, the last one wins.
            if (ends_b && parses_as_float(stripped))
                size = map_case(part, true);
            else if (lower.size() > 1 && lower.front() == 'q')
                quant = map_case(part, true);
        }
        if (dash == std::string_view::npos)
            break;
        p = dash + 1;
    }
    if (!size.empty() && !quant.empty())
        return shown + " (" + size + ", " + quant + ")";
    if (!size.empty())
        return shown + " (" + size + ")";
    if (!quant.empty())
        return shown + " (" + quant + ")";
    // Neither kind of part was recognised, so the tag is shown as written: "mixtral:8x7b" becomes
    // "Mixtral (8x7b)".
    return shown + " (" + std::string(tag) + ")";
}

// Only the "/api/tags" exchange can make this fail. A listing without a "models" array is a
// success with no models, and entries lacking a string name are skipped.
Result<std::vector<ModelInfo>, ProviderError> discover_models_ollama_native(
    const OpenAiCompatProvider& provider, const CancellationToken& cancel) {
    const ProviderId& id = provider.id();
    std::string root(trim_trailing_slashes(provider.quirks().ollama_native_base.value_or("")));
    tolm::base::HttpRequest request;
    request.url = root + "/api/tags";
    auto opened = provider.client().open_stream(request, cancel);
    if (!opened)
        return tolm::base::err(
            ollama_error(id, std::nullopt, "Ollama /api/tags request failed: " + opened.error().message()));
    auto status = static_cast<std::uint16_t>(opened->status());
    auto body = read_whole_body(*opened);
    if (!body)
        return tolm::base::err(
            ollama_error(id, status, "Failed to read /api/tags response: " + body.error()));
    if (status < 200 || status > 299)
        return tolm::base::err(parse_error_response(status, *body, id));
    auto parsed = tolm::base::parse_json(*body);
    if (!parsed)
        return tolm::base::err(
            ollama_error(id, status, "Failed to parse /api/tags JSON: " + parsed.error().to_string()));
    std::vector<ModelInfo> result;
    if (!parsed->is_object())
        return result;
    auto models = parsed->find("models");
    if (models == parsed->end() || !models->is_array())
        return result;
    std::vector<Detail> details;
    for (const auto& model : *models) {
        if (!model.is_object())
            continue;
        auto name = model.find("name");
        if (name == model.end() || !name->is_string())
            continue;
        // The detail requests run one after another, so the time taken grows with the number of
        // models.
        details.push_back(fetch_ollama_model_info(provider, root, name->get<std::string>(), cancel));
    }
    // A coding model precedes any other, whatever their sizes; within a group the larger parameter
    // count comes first. The stable sort keeps the server's order for equal counts, including
    // those left at 0.
    std::stable_sort(details.begin(), details.end(), [](const Detail& a, const Detail& b) {
        if (a.coding != b.coding)
            return a.coding;
        return a.parameters > b.parameters;
    });
    for (auto& d : details)
        result.push_back(std::move(d.info));
    return result;
}

namespace {

// Absent and null give none; a number above the 32-bit range is clamped; any other value is a shape error.
bool read_opt_u32(const json& object, std::string_view key, std::optional<std::uint32_t>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return true;
    out = low_u32(*it);
    return out.has_value();
}

}  // namespace

// All or nothing: a single entry of the wrong shape gives none for the whole answer, whereas an
// object without "models" is a valid, empty list. Callers must keep these two results apart.
std::optional<std::vector<ModelInfo>> parse_lm_studio_native_models(const json& answer,
                                                                    const ProviderId& provider) {
    if (!answer.is_object())
        return std::nullopt;
    std::vector<ModelInfo> out;
    auto models = answer.find("models");
    if (models == answer.end())
        return out;
    if (!models->is_array())
        return std::nullopt;
    // Instance ids already listed, across all models of the answer; the first instance with an id
    // is kept.
    std::vector<std::string> taken;
    for (const auto& model : *models) {
        if (!model.is_object())
            return std::nullopt;
        auto type = model.find("type");
        auto key = model.find("key");
        if (type == model.end() || !type->is_string() || key == model.end() || !key->is_string())
            return std::nullopt;
        std::string display = key->get<std::string>();
        if (auto d = model.find("display_name"); d != model.end() && !d->is_null()) {
            if (!d->is_string())
                return std::nullopt;
            display = d->get<std::string>();
        }
        std::optional<std::uint32_t> max_context;
        if (!read_opt_u32(model, "max_context_length", max_context))
            return std::nullopt;
        // Stands in when "loaded_instances" is absent, so such a model adds no record. It must
        // outlive the loop below, which reads through the pointer.
        const json empty = json::array();
        const json* instances = &empty;
        if (auto l = model.find("loaded_instances"); l != model.end()) {
            if (!l->is_array())
                return std::nullopt;
            instances = &*l;
        }
        for (const auto& instance : *instances) {
            if (!instance.is_object())
                return std::nullopt;
            auto id = instance.find("id");
            auto config = instance.find("config");
            if (id == instance.end() || !id->is_string() || config == instance.end() || !config->is_object())
                return std::nullopt;
            std::optional<std::uint32_t> context;
            if (!read_opt_u32(*config, "context_length", context))
                return std::nullopt;
            // Placed after the shape checks on purpose of order: a malformed instance rejects the
            // answer even when its model is not an "llm".
            if (type->get_ref<const std::string&>() != "llm")
                continue;
            const auto& instance_id = id->get_ref<const std::string&>();
            if (std::find(taken.begin(), taken.end(), instance_id) != taken.end())
                continue;
            taken.push_back(instance_id);
            // The context the instance was loaded with goes before the model's maximum, and 128000
            // applies when neither is given. Output is half of that, at most 16384: a window of
            // 8192 gives 4096, one of 131072 gives 16384.
            std::uint32_t window = context.value_or(max_context.value_or(128000));
            out.push_back(ModelInfo{instance_id, provider, display, window,
                                    std::min<std::uint32_t>(window / 2, 16384), std::nullopt, std::nullopt});
        }
    }
    return out;
}

// A failed request, a status outside 2xx, unparsable JSON and an unexpected shape all end in the
// same empty optional, so the caller cannot tell them apart. A server with nothing loaded gives an
// empty list instead.
std::optional<std::vector<ModelInfo>> discover_models_lm_studio_native(const OpenAiCompatProvider& provider,
                                                                       const CancellationToken& cancel) {
    tolm::base::HttpRequest request;
    request.url = std::string(trim_trailing_slashes(provider.quirks().lm_studio_native_base.value_or(""))) +
                  "/api/v1/models";
    if (provider.api_key())
        request.headers.emplace_back("Authorization", "Bearer " + *provider.api_key());
    for (const auto& header : provider.extra_headers())
        request.headers.push_back(header);
    auto response = provider.client().send(request, cancel);
    if (!response || response->status < 200 || response->status > 299)
        return std::nullopt;
    auto parsed = tolm::base::parse_json(response->body);
    if (!parsed)
        return std::nullopt;
    return parse_lm_studio_native_models(*parsed, provider.id());
}

}  // namespace ostrel::api
