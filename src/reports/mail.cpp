/*
 * Builds the support mail from a stored report and tries to hand it to the system as a mailto
 * link. compose_mail reads the report and the scene from the folder, derives the subject from both
 * and gets the text from mail_body. That one splits the report at its "## " headings and shortens
 * the parts step by step, then cuts from the end when no step helps. Sizes are measured in
 * percent-encoded form, because that is what the link carries: one Chinese character takes nine
 * bytes there.
 */
#include "src/reports/mail.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "base/lines.hpp"
#include "base/percent.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

#ifndef TOLM_SUPPORT_EMAIL
#error "TOLM_SUPPORT_EMAIL must name the support address"
#endif

namespace tolm::reports {

namespace {

namespace utf8 = base::utf8;
using nlohmann::json;

constexpr std::string_view kAttachment = "\n\n附件请附上同目录的 现场.json 与 日志/。";
constexpr std::string_view kNotice = "\n\n正文已截断，完整内容见附件里的 报告.md。";
constexpr std::size_t kCutStep = 64;

struct MailSection {
    std::string heading;
    std::string body;
};

// The report cut at its "## " lines: the text before the first heading, then each heading with the
// lines under it, in their order.
struct MailParts {
    std::string preamble;
    std::vector<MailSection> sections;
};

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// The length of base::percent_encode(text), without building it.
std::size_t encoded_size(std::string_view text) {
    // One byte for an unreserved character, three ("%XX") for any other byte: "a 中" counts 1 + 3 +
    // 9 = 13.
    std::size_t n = 0;
    for (unsigned char c : text)
        n += unreserved(c) ? 1 : 3;
    return n;
}

// An empty line added to an empty body leaves it empty, so blank lines right after a heading
// vanish.
void append_line(std::string& body, std::string_view line) {
    if (!body.empty())
        body += '\n';
    body += line;
}

MailParts split_sections(std::string_view text) {
    MailParts parts;
    for (const auto line : base::lines_of(text)) {
        // "### " does not match, its third character being '#', so deeper headings stay in the
        // body of their section.
        if (line.size() >= 3 && line.starts_with("## ")) {
            parts.sections.push_back({std::string(line), {}});
            continue;
        }
        append_line(parts.sections.empty() ? parts.preamble : parts.sections.back().body, line);
    }
    return parts;
}

std::string compose(const MailParts& parts) {
    std::string out = parts.preamble;
    for (const auto& s : parts.sections)
        out += fmt::format("\n\n{}\n{}", s.heading, s.body);
    return out;
}

// The pointer leads into the vector and holds only until a section is added or erased.
MailSection* first_section(MailParts& parts, std::string_view heading) {
    for (auto& s : parts.sections)
        if (s.heading == heading)
            return &s;
    return nullptr;
}

// Empty pieces are kept, so joining the result with line feeds gives the same body back;
// shorten_once relies on this when it compares the two to see whether a line was dropped. An empty
// body yields one empty line.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto feed = body.find('\n', start);
        out.push_back(
            body.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start));
        if (feed == std::string_view::npos)
            return out;
        start = feed + 1;
    }
}

// Keeps three quarters of the characters, rounded down: 100 become 75, 41 become 30. Bodies of 40
// characters or fewer are left alone, so the repeated steps come to an end.
bool cut_to_three_quarters(MailParts& parts, std::string_view heading) {
    MailSection* s = first_section(parts, heading);
    if (s == nullptr)
        return false;
    const std::size_t n = utf8::count(s->body);
    if (n < 41)
        return false;
    s->body = std::string(utf8::truncate(s->body, n * 3 / 4));
    return true;
}

// One shortening step, the first that changes something; false when none does.
bool shorten_once(MailParts& parts) {
    for (auto it = parts.sections.begin(); it != parts.sections.end(); ++it) {
        if (it->heading == "## 时间线") {
            // The erase invalidates the iterator, so the function must return here rather than go
            // on with the loop.
            parts.sections.erase(it);
            return true;
        }
    }
    // Reduces the section to its first list-like line. Once only that line is left the trimmed
    // texts are equal, nothing changes, and control falls through to the next kind of cut.
    if (MailSection* next = first_section(parts, "## 下一步建议")) {
        for (const auto line : body_lines(next->body)) {
            const auto lead = utf8::trim_start(line);
            if (!(lead.starts_with("1") || lead.starts_with("- ") || lead.starts_with("* ")))
                continue;
            if (utf8::trim(next->body) != utf8::trim(line)) {
                next->body = std::string(line);
                return true;
            }
            break;
        }
    }
    // Keeps the first line of the section that begins with "证据" and drops the later ones; all
    // other lines stay.
    if (MailSection* suspects = first_section(parts, "## 可疑点")) {
        std::string kept;
        bool seen_evidence = false;
        bool first = true;
        for (const auto line : body_lines(suspects->body)) {
            if (utf8::trim_start(line).starts_with("证据")) {
                if (seen_evidence)
                    continue;
                seen_evidence = true;
            }
            if (!first)
                kept += '\n';
            kept += line;
            first = false;
        }
        if (kept != suspects->body) {
            suspects->body = std::move(kept);
            return true;
        }
    }
    // The second cut runs only when the first has nothing left to take, so "## 现象" shrinks to 40
    // characters or fewer before "## 环境" is touched.
    return cut_to_three_quarters(parts, "## 现象") || cut_to_three_quarters(parts, "## 环境");
}

// The needle must not be empty: find would match at the same place again and the loop would not
// end.
std::string replace_all(std::string text, std::string_view needle, std::string_view with) {
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, from)) {
        out.append(text, from, at - from);
        out += with;
        from = at + needle.size();
    }
    out.append(text, from);
    return out;
}

std::optional<std::string> text_member(const json& value, const char* key) {
    if (!value.is_object())
        return std::nullopt;
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

// The scene's error code wins, then the first report line beginning with the prefix once trimmed,
// then a fixed phrase, so the subject has some text here even without a scene.
std::string code_text(const json& scene, std::string_view report) {
    if (scene.is_object()) {
        const auto error = scene.find("last_error");
        if (error != scene.end() && error->is_object()) {
            const auto code = error->find("code");
            if (code != error->end() && code->is_string())
                return code->get<std::string>();
        }
    }
    constexpr std::string_view kPrefix = "错误码：";
    for (const auto line : base::lines_of(report)) {
        const auto trimmed = utf8::trim(line);
        if (trimmed.starts_with(kPrefix))
            return std::string(trimmed.substr(kPrefix.size()));
    }
    return "问题反馈";
}

// Falls back to the present when the scene has no readable time. The offset is asked for the
// moment shown, not for now, so a report from before a clock change keeps its own local time.
std::string time_text(const json& scene) {
    const auto& clock = base::SystemClock::instance();
    std::int64_t ms = clock.now_ms();
    if (const auto generated = text_member(scene, "generated_at"))
        if (auto parsed = base::parse_rfc3339(*generated))
            ms = *parsed;
    return LocalTime::at(ms, clock.local_offset_seconds(ms)).readable();
}

}  // namespace

std::string_view support_address() {
    return TOLM_SUPPORT_EMAIL;
}

std::string mail_body(std::string_view report_text) {
    MailParts parts = split_sections(report_text);
    bool shortened = false;
    while (true) {
        std::string text = compose(parts) + std::string(kAttachment);
        if (encoded_size(text) <= kMailBodyEncodedBytes) {
            if (shortened)
                text = replace_all(std::move(text), kAttachment,
                                   std::string(kNotice) + std::string(kAttachment));
            return text;
        }
        if (!shorten_once(parts))
            break;
        shortened = true;
    }
    const std::string tail = std::string(kNotice) + std::string(kAttachment);
    const std::size_t tail_size = encoded_size(tail);
    // Guards the unsigned subtraction, which would wrap to a huge budget if the tail alone were
    // over the limit.
    const std::size_t budget = kMailBodyEncodedBytes > tail_size ? kMailBodyEncodedBytes - tail_size : 0;
    std::string body = compose(parts);
    std::size_t size = encoded_size(body);
    while (!body.empty() && size > budget) {
        // The last 64 characters go, counted back from the end.
        std::size_t cut = body.size();
        // Each turn steps back over one whole character, so the cut does not split a multi-byte
        // one.
        for (std::size_t i = 0; i < kCutStep && cut > 0; ++i)
            cut = utf8::floor_char_boundary(body, cut - 1);
        // The removed end is measured before the resize drops it; subtracting it saves measuring
        // the whole body again on each turn.
        size -= encoded_size(std::string_view(body).substr(cut));
        body.resize(cut);
    }
    return body + tail;
}

base::Result<json, ReportError> compose_mail(const std::string& report_id,
                                             const std::filesystem::path& root) {
    const auto folder = lookup(report_id, root);
    if (!folder)
        return base::err(ReportError{"找不到这份报告，请重新生成", "NOT_FOUND", "report_not_found"});
    auto report = base::read_file(*folder / kReportFile);
    if (!report || !utf8::is_valid(*report))
        return base::err(ReportError{"报告文件已经不在了，请重新生成", "NOT_FOUND", "report_not_found"});
    json scene;
    if (auto stored = base::read_file(*folder / kSceneFile))
        scene = json::parse(*stored, nullptr, false);
    // A scene that does not parse becomes null, like a missing one: the mail is still composed,
    // with the current time and "unknown" as the platform.
    if (scene.is_discarded())
        scene = nullptr;
    // Cut to its length before encoding, so that no "%XX" group is split.
    const std::string subject = std::string(utf8::truncate(
        fmt::format("[Tolm 问题报告] {} {} · {}", time_text(scene),
                    text_member(scene, "platform").value_or("unknown"), code_text(scene, *report)),
        kMailSubjectChars));
    const std::string body = mail_body(*report);
    bool opened = false;
    // A body still over the limit is not put into a link; it is returned for copying.
    if (encoded_size(body) <= kMailBodyEncodedBytes)
        opened = open_with_system(fmt::format("mailto:{}?subject={}&body={}", support_address(),
                                              base::percent_encode(subject), base::percent_encode(body)));
    return json{{"body", opened ? json(nullptr) : json(body)},
                {"body_chars", utf8::count(body)},
                {"method", opened ? "mail_client" : "copy_only"},
                {"opened", opened},
                {"report_dir", public_dir(*folder)}};
}

}  // namespace tolm::reports
