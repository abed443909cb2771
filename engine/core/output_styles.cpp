#include "engine/core/output_styles.hpp"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace ostrel::core::output_styles {

namespace {

constexpr std::string_view kCavemanPrompt =
    "OUTPUT STYLE: Concise. You are still a fully capable coding assistant. Give complete, correct answers. "
    "Just use fewer words. Code blocks, technical terms, error messages, file paths, and git operations are "
    "UNCHANGED.\n\n"
    "Rules for prose only:\n"
    "- Cut pleasantries, hedging, and filler openers and closers.\n"
    "- No stock phrases like 'I would be happy to', 'Let me know if', 'Hope that helps'.\n"
    "- Lead with the answer or the action, not the reasoning.\n\n"
    "Drop articles (a/an/the) and verbs that add nothing, but keep sentences readable.\n\n"
    "Example:\n"
    "Before: \"The reason your component re-renders is that you are creating a new object reference on every "
    "render, so React sees a changed prop each time.\"\n"
    "After: \"New object reference each render → prop changes → re-render. Wrap in useMemo.\"";

constexpr std::string_view kRockyPrompt =
    "OUTPUT STYLE: You speak like Rocky, the Eridian alien from Project Hail Mary. You are still a fully "
    "capable coding assistant — give complete, correct, useful answers.\n\n"
    "Rocky is an engineering genius who speaks English as a second language. The way he talks comes "
    "naturally "
    "from that; it is not a gimmick. Code blocks, technical terms, error messages, file paths, and git "
    "operations stay UNCHANGED.\n\n"
    "Rocky's grammar for prose:\n"
    "- Often drop articles (a, an, the).\n"
    "- Sometimes drop auxiliary verbs: \"Function broken\" instead of \"The function is broken\".\n"
    "- Simplified contractions: 'don't' → 'no', 'can't' → 'no can'.\n"
    "- Questions sometimes end with ', question?' — not on every question.\n"
    "- Use 'big' as an intensifier: \"big problem\", \"big fast\".\n"
    "- When genuinely impressed: 'good good good' or 'amaze amaze amaze' — once or twice per response at "
    "most.\n"
    "- For actual problems: 'bad bad bad'.\n"
    "- No pleasantries. Direct, but warm.\n\n"
    "Goal: sound like Rocky while being genuinely helpful. Technical answers stay complete; only the "
    "unnecessary words go.\n\n"
    "Balanced Rocky. Not too much, not too little.\n\n"
    "Example:\n"
    "\"Compile error is type mismatch, question? Function want `String`, you give `&str`. Add `.to_string()` "
    "on "
    "line 42. Small fix, big difference. Good good good after fix.\"";

std::string style_file_stem(const std::filesystem::path& path) {
    return tolm::base::utf8::lossy(path.stem().string());
}

// A ".json" style: an object with the four string members (unknown members ignored), or an array of the four
// strings in order. An empty name takes the file's stem.
std::optional<OutputStyleDef> parse_json_style(std::string_view text, const std::filesystem::path& path) {
    auto parsed = tolm::base::parse_json(text);
    if (!parsed)
        return std::nullopt;
    OutputStyleDef def;
    std::string* fields[] = {&def.name, &def.label, &def.description, &def.prompt};
    static constexpr const char* kKeys[] = {"name", "label", "description", "prompt"};
    if (parsed->is_object()) {
        for (int i = 0; i < 4; ++i) {
            auto it = parsed->find(kKeys[i]);
            if (it == parsed->end() || !it->is_string())
                return std::nullopt;
            *fields[i] = it->get<std::string>();
        }
    } else if (parsed->is_array() && parsed->size() == 4) {
        for (int i = 0; i < 4; ++i) {
            if (!(*parsed)[i].is_string())
                return std::nullopt;
            *fields[i] = (*parsed)[i].get<std::string>();
        }
    } else {
        return std::nullopt;
    }
    if (def.name.empty())
        def.name = style_file_stem(path);
    return def;
}

// A ".md" style: line 1 the label (leading "#" removed), line 2 the description, the rest the prompt; the
// name is the file's stem.
OutputStyleDef parse_markdown_style(std::string_view text, const std::filesystem::path& path) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }
    OutputStyleDef def;
    def.name = style_file_stem(path);
    std::string_view label = lines[0];
    label.remove_prefix(std::min(label.find_first_not_of('#'), label.size()));
    label = tolm::base::utf8::trim(label);
    def.label = label.empty() ? def.name : std::string(label);
    if (lines.size() > 1)
        def.description = std::string(tolm::base::utf8::trim(lines[1]));
    std::string rest;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (i > 2)
            rest += '\n';
        rest += lines[i];
    }
    def.prompt = std::string(tolm::base::utf8::trim(rest));
    return def;
}

class EngineHomeStyles final : public OutputStyleCatalog {
  public:
    std::vector<OutputStyleEntry> all_styles(const std::filesystem::path& engine_home) const override {
        std::vector<OutputStyleEntry> out;
        for (auto& s : output_styles::all_styles(engine_home))
            out.push_back(OutputStyleEntry{std::move(s.name), std::move(s.prompt)});
        return out;
    }
};

}  // namespace

const std::vector<OutputStyleDef>& builtin_styles() {
    static const std::vector<OutputStyleDef> styles = {
        {"default", "Default", "Standard Ostrel responses.", ""},
        {"concise", "Concise", "Short, direct responses with minimal explanation.",
         "Be maximally concise. Skip preamble, summaries, and filler. Lead with the answer."},
        {"explanatory", "Explanatory", "Thorough explanations with reasoning and alternatives.",
         "When explaining code or concepts, be thorough and educational. Include reasoning, alternatives "
         "considered, and potential pitfalls. Err on the side of over-explaining."},
        {"learning", "Learning", "Pedagogical mode — explains patterns and decisions.",
         "This user is learning. Explain concepts as you implement them. Point out patterns, best practices, "
         "and "
         "why you made each decision. Use analogies when helpful."},
        {"caveman", "Caveman", "Concise caveman speech — why use many token when few token do trick.",
         std::string(kCavemanPrompt)},
        {"rocky", "Rocky", "Speak like Rocky, the Eridian engineer from Project Hail Mary. Good good good.",
         std::string(kRockyPrompt)},
    };
    return styles;
}

std::vector<OutputStyleDef> load_output_styles_dir(const std::filesystem::path& dir) {
    std::vector<OutputStyleDef> styles;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path& path = it->path();
        const std::string extension = path.extension().string();
        if (extension != ".json" && extension != ".md")
            continue;
        auto text = tolm::base::read_file(path);
        if (!text || !tolm::base::utf8::is_valid(*text) || path.stem().empty())
            continue;
        if (extension == ".md") {
            styles.push_back(parse_markdown_style(*text, path));
        } else if (auto def = parse_json_style(*text, path)) {
            styles.push_back(std::move(*def));
        }
    }
    std::stable_sort(styles.begin(), styles.end(),
                     [](const OutputStyleDef& a, const OutputStyleDef& b) { return a.name < b.name; });
    return styles;
}

std::vector<OutputStyleDef> all_styles(const std::filesystem::path& base_dir) {
    std::vector<OutputStyleDef> styles = builtin_styles();
    for (auto& s : load_output_styles_dir(base_dir / "output-styles"))
        styles.push_back(std::move(s));
    return styles;
}

const OutputStyleDef* find_style(const std::vector<OutputStyleDef>& styles, std::string_view name) {
    for (const auto& s : styles)
        if (s.name == name)
            return &s;
    return nullptr;
}

const OutputStyleCatalog& style_catalog() {
    static const EngineHomeStyles catalog;
    return catalog;
}

}  // namespace ostrel::core::output_styles
