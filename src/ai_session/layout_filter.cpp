/*
 * Separates layout documents from answer text in two stages. Filter::run sorts the input into
 * plain text, ordinary fences, held fences and held bare objects, and writes to `out` only what
 * has been settled as text. TagStripper then reads that output, so a tag pair around a removed
 * document is already empty when it arrives there. push_held takes short cuts for small deltas
 * according to `lane_`, which therefore has to stay in step with the mode, the held line and the
 * stripper. Text can stay held until the end of the answer, so a stream has to be ended with
 * finish or finish_discarding; strip ends its own Filter through finish_impl.
 */
#include "src/ai_session/layout_filter.hpp"

#include <algorithm>
#include <atomic>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "src/ai_session/layout.hpp"

namespace tolm::ai_session::layout {
namespace {

namespace utf8 = base::utf8;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tolm_lib::ostrel_session::layout";
constexpr std::string_view kOpenTag = "<layout>";
constexpr std::string_view kCloseTag = "</layout>";

// One pair of counters serves all Filters in the process, so they are atomic. Fenced documents do
// not touch them.
std::atomic<std::uint64_t> g_bare_ok{0};
std::atomic<std::uint64_t> g_bare_invalid{0};

// A line that, trimmed, is 3 or more backticks and nothing else.
bool is_fence_close(std::string_view line) {
    auto t = utf8::trim(line);
    return t.size() >= 3 && t.find_first_not_of('`') == std::string_view::npos;
}

// The document when the whole text is one JSON object with both "version" and "blocks".
std::optional<Json> layout_like(std::string_view text) {
    base::JsonParseOptions options;
    // A repeated member takes its last value: with "version" given as 0 and then 1, the document
    // is judged as version 1.
    options.duplicates = base::DuplicateKeys::LastWins;
    auto parsed = base::parse_json(text, options);
    // Only the presence of the two members counts here. {"version": 9, "blocks": 0} is
    // layout-like, so callers hand it to validate and keep it out of the chat even though it is
    // rejected; an object without "blocks" is ordinary JSON.
    if (!parsed || !parsed->is_object() || !parsed->contains("version") || !parsed->contains("blocks"))
        return std::nullopt;
    return std::move(*parsed);
}

// The byte length of a UTF-8 sequence from its lead byte; 0 for a byte that cannot lead one.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong encodings, and bytes from F5 up would lie beyond the
    // last Unicode code point, so both ranges fall through to 0, as do lone continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// string_view::find for the short texts a streamed delta mostly is: a plain loop there, since the library
// call costs more than the search.
std::size_t find_byte(std::string_view text, char c, std::size_t pos = 0) {
    constexpr std::size_t kShort = 16;
    if (pos >= text.size())
        return std::string_view::npos;
    if (text.size() - pos >= kShort)
        return text.find(c, pos);
    for (; pos < text.size(); ++pos) {
        if (text[pos] == c)
            return pos;
    }
    return std::string_view::npos;
}

// A streamed delta is mostly one or a few bytes: one byte is copied and appended without the library's
// general copy.
std::string copy_of(std::string_view delta) {
    return delta.size() == 1 ? std::string(1, delta[0]) : std::string(delta);
}

void append_delta(std::string& to, std::string_view delta) {
    if (delta.size() == 1)
        to.push_back(delta[0]);
    else
        to.append(delta);
}

// The position of the first line feed or "<" in `text`, npos when there is none.
std::size_t first_stop(std::string_view text) {
    constexpr std::size_t kShort = 16;
    // npos is the largest size_t, so std::min picks the position that was found when only one of
    // the two characters occurs, and gives npos when neither does.
    if (text.size() >= kShort)
        return std::min(text.find('\n'), text.find('<'));
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '<')
            return i;
    }
    return std::string_view::npos;
}

// Text that ends with a line feed and has no other line feed and no "<".
bool is_one_plain_line(std::string_view text) {
    // The stop may also be a "<" in the last place, so the last byte has to be checked as well.
    return !text.empty() && first_stop(text) == text.size() - 1 && text.back() == '\n';
}

// A first byte after which the line is plain text: at_line_start_char emits it with nothing held.
bool starts_plain_line(char c) {
    // This list has to cover whatever at_line_start_char holds back. A character that can start a
    // fence or a bare document but is missing here would be shown by the LineStart lane before it
    // could be held.
    return c != ' ' && c != '\t' && c != '`' && c != '{' && c != '\n' && c != '<';
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

FenceKind classify(std::string_view info) {
    auto t = utf8::trim(info);
    if (utf8::equals_ignore_ascii_case(t, "layout"))
        return FenceKind::Layout;
    // A fence with no info string is examined like a JSON one. That costs ordinary code nothing,
    // because conclude puts a Json candidate back whole when its body is not layout-like, whereas
    // a Layout candidate is removed either way.
    if (t.empty() || utf8::equals_ignore_ascii_case(t, "json"))
        return FenceKind::Json;
    return FenceKind::Other;
}

std::optional<std::string_view> opening_info(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    std::size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ')
        ++spaces;
    // Only spaces are counted. A tab before the backticks leaves the tick count at 0, so such a
    // line is not an opening either, which matches note_pending.
    if (spaces > 3)
        return std::nullopt;
    std::size_t ticks = 0;
    while (spaces + ticks < line.size() && line[spaces + ticks] == '`')
        ++ticks;
    if (ticks < 3)
        return std::nullopt;
    // For "  ```json\r\n" the line end is cut, spaces is 2 and ticks is 3, and "json" is returned.
    // The result is a view into the caller's line and is valid only as long as that text is.
    return line.substr(spaces + ticks);
}

std::uint64_t bare_ok_count() {
    return g_bare_ok.load();
}
std::uint64_t bare_invalid_count() {
    return g_bare_invalid.load();
}

// ---- TagStripper ----

std::string TagStripper::push(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    push_into(text, out);
    return out;
}

void TagStripper::push_into(std::string_view text, std::string& out) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Plain text with nothing held goes out in one piece up to the next "<".
        if (!inside_ && opening_.empty()) {
            auto lt = find_byte(text, '<', pos);
            if (lt == std::string_view::npos) {
                out.append(text.substr(pos));
                break;
            }
            out.append(text.substr(pos, lt - pos));
            pos = lt;
        }
        // Reached with a "<" or while something is held. From here the text goes byte by byte
        // until the stripper is idle again, so a tag split over several pushes is still
        // recognised.
        push_char(text[pos++], out);
    }
}

void TagStripper::push_char(char c, std::string& out) {
    if (!inside_) {
        opening_ += c;
        if (opening_ == kOpenTag) {
            inside_ = true;
            opening_.clear();
        } else if (!kOpenTag.starts_with(opening_)) {
            // `opening_` already contains the new character. For "<li>", "<l" is still a prefix of
            // the tag and stays held, "<li" is not and goes out, and the ">" then passes as plain
            // text.
            out += opening_;
            opening_.clear();
        }
        return;
    }
    if (!closing_.empty()) {
        closing_ += c;
        if (closing_ == kCloseTag) {
            // The pair held nothing but white space, so the tags and the gap between them vanish
            // together.
            gap_.clear();
            closing_.clear();
            inside_ = false;
        } else if (!kCloseTag.starts_with(closing_)) {
            // Something other than the closing tag followed: "<layout> <b" comes out exactly as it
            // came in, opening tag and gap included.
            flush_into(out);
        }
        return;
    }
    if (!partial_.empty() || static_cast<unsigned char>(c) >= 0x80) {
        // White space outside ASCII is held too: gather the whole character first.
        partial_ += c;
        std::size_t need = sequence_length(static_cast<unsigned char>(partial_[0]));
        // The sequence is broken: its first byte cannot lead, or a later byte is not a
        // continuation byte. The offending byte is already in `partial_`, so flushing gives it
        // back too.
        if (need == 0 || (partial_.size() > 1 && (static_cast<unsigned char>(c) & 0xC0) != 0x80)) {
            flush_into(out);
            return;
        }
        if (partial_.size() < need)
            return;
        auto d = utf8::decode_at(partial_, 0);
        // U+3000 arrives as the three bytes E3 80 80, is held until the third, and then joins the
        // gap. A character that is not white space proves the pair is not empty and releases
        // everything.
        if (d.valid && utf8::is_whitespace(d.scalar)) {
            gap_ += partial_;
            partial_.clear();
        } else {
            flush_into(out);
        }
        return;
    }
    if (is_ascii_space(c)) {
        gap_ += c;
    } else if (c == '<') {
        closing_ = "<";
    } else {
        flush_into(out);
        out += c;
    }
}

void TagStripper::flush_into(std::string& out) {
    if (inside_) {
        // The opening tag was cleared from `opening_` when it was completed, so it is written from
        // the constant. `partial_` and `closing_` are never both filled, since each starts only
        // while the other is empty, so this order reproduces the input.
        out += kOpenTag;
        out += gap_;
        out += partial_;
        out += closing_;
    } else {
        out += opening_;
    }
    reset();
}

std::string TagStripper::flush() {
    std::string out;
    flush_into(out);
    return out;
}

// ---- BareScan ----

StepOutcome BareScan::step(char c) {
    // `depth` starts at 1 for the brace already in `buffer`. In {"a":{"b":"}"}} the inner brace
    // makes it 2, the "}" inside the string is ignored, and the last two braces bring it to 1 and
    // then 0.
    buffer += c;
    if (in_string) {
        if (escaped)
            escaped = false;
        else if (c == '"')
            in_string = false;
        else if (c == '\\')
            escaped = true;
    } else if (c == '"') {
        in_string = true;
    } else if (c == '{') {
        ++depth;
    } else if (c == '}') {
        // Completion is tested before the size: a brace that closes the object as byte 8193 gives
        // Complete, while any other byte in that place gives TooLarge.
        if (--depth == 0)
            return StepOutcome::Complete;
    }
    return buffer.size() > kMaxBareBytes ? StepOutcome::TooLarge : StepOutcome::Continue;
}

std::pair<StepOutcome, std::size_t> feed_bare(BareScan& scan, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto outcome = scan.step(text[i]);
        // The count includes the byte that ended the scan, so it is at least 1 for any outcome but
        // Continue. Callers rely on this when they look at the last byte used.
        if (outcome != StepOutcome::Continue)
            return {outcome, i + 1};
    }
    return {StepOutcome::Continue, text.size()};
}

// ---- Filter ----

std::size_t Filter::held_bytes() const {
    std::size_t n = tags_.held_bytes();
    // In an ordinary fence `pending_` is a copy of text that has already been shown, so it counts
    // as held only in Text mode.
    if (mode_ == Mode::Text)
        n += pending_.size();
    if (candidate_)
        n += candidate_->opening.size() + candidate_->body.size();
    if (bare_)
        n += bare_->leading.size() + bare_->buffer.size();
    return n;
}

void Filter::clear_pending() {
    pending_.clear();
    has_tick_ = false;
    indent_ = 0;
    ticks_ = 0;
    lead_closed_ = false;
}

// Has to run after the tag stripper has taken its text, because the Plain, LineStart and Fence
// lanes return deltas without passing them through the stripper. That is right only while it is
// idle.
void Filter::settle_lane() {
    switch (mode_) {
        case Mode::Text:
            if (!at_line_start_)
                lane_ = tags_.idle() ? Lane::Plain : Lane::Scan;
            else if (pending_.empty() && tags_.idle())
                lane_ = Lane::LineStart;
            else if (has_tick_ && ticks_ >= 3 && indent_ < 4 && lead_closed_)
                lane_ = Lane::Opening;
            else
                lane_ = Lane::Scan;
            break;
        case Mode::PassFence:
            lane_ = tags_.idle() ? Lane::Fence : Lane::Scan;
            break;
        case Mode::Candidate:
            lane_ = Lane::Candidate;
            break;
        case Mode::BareCandidate:
            lane_ = Lane::Bare;
            break;
    }
}

std::string Filter::push_held(std::string_view delta) {
    switch (lane_) {
        case Lane::Plain:
            // push() saw a line feed or a "<": a line of plain text that ends with the delta goes out.
            if (!is_one_plain_line(delta))
                break;
            at_line_start_ = true;
            lane_ = Lane::LineStart;
            return copy_of(delta);
        case Lane::LineStart: {
            // A line that starts with nothing a fence, a bare document or a tag could start with goes out
            // when the delta is inside it or ends it.
            if (delta.empty() || !starts_plain_line(delta[0]))
                break;
            // A stop before the last byte means that a second line or a "<" follows, which needs
            // the full scan. A line feed as the last byte leaves the filter at a line start, so
            // the lane stays as it is.
            auto stop = first_stop(delta);
            if (stop == std::string_view::npos) {
                at_line_start_ = false;
                lane_ = Lane::Plain;
                return copy_of(delta);
            }
            if (stop == delta.size() - 1 && delta.back() == '\n')
                return copy_of(delta);
            break;
        }
        case Lane::Opening:
            // The rest of a fence's opening line is held until its line feed.
            if (!is_inert(delta))
                break;
            append_delta(pending_, delta);
            return {};
        case Lane::Fence:
            // Inside a line of an ordinary fence, a delta shows and is kept for the closing check.
            if (!is_inert(delta))
                break;
            append_delta(pending_, delta);
            return copy_of(delta);
        case Lane::Candidate:
            // Inside a line of a held candidate, a delta only adds to that line.
            if (!is_inert(delta))
                break;
            append_delta(candidate_->body, delta);
            return {};
        case Lane::Bare: {
            // Nothing of a bare candidate shows before it ends.
            auto [outcome, used] = feed_bare(*bare_, delta);
            if (outcome == StepOutcome::Continue)
                return {};
            // The delta may go on after the document ends, so the bytes past `used` are scanned
            // under the mode that end_bare leaves behind.
            return end_bare_and_scan(outcome, delta, used);
        }
        case Lane::Scan:
            break;
    }
    return scan(delta);
}

std::string Filter::scan(std::string_view delta) {
    std::string out;
    out.reserve(delta.size());
    return scan_into(delta, out);
}

std::string Filter::end_bare_and_scan(StepOutcome outcome, std::string_view delta, std::size_t used) {
    std::string out;
    end_bare(outcome, delta[used - 1], out);
    return scan_into(delta.substr(used), out);
}

std::string Filter::scan_into(std::string_view delta, std::string& out) {
    run(delta, out);
    // Skipping the stripper needs both conditions: something held could be completed or released
    // by any text, and a "<" could start a new tag.
    if (tags_.idle() && find_byte(out, '<') == std::string_view::npos) {
        settle_lane();
        // `out` is a reference parameter, so without std::move the string would be copied.
        return std::move(out);
    }
    std::string shown = tags_.push(out);
    settle_lane();
    return shown;
}

void Filter::end_bare(StepOutcome outcome, char last, std::string& out) {
    if (outcome == StepOutcome::TooLarge) {
        base::log::warn(kTarget, "layout.bare_too_large");
        out += bare_->leading;
        out += bare_->buffer;
        // The released text went out unexamined, and the next character starts a line only if the
        // byte that broke the limit was a line feed.
        at_line_start_ = last == '\n';
    } else {
        conclude_bare(*bare_, out);
        // What follows the closing brace is still the same line. In "{...}{...}" the second object
        // is therefore plain text and not a new candidate.
        at_line_start_ = false;
    }
    bare_.reset();
    mode_ = Mode::Text;
}

void Filter::run(std::string_view delta, std::string& out) {
    std::size_t pos = 0;
    while (pos < delta.size()) {
        // The mode is read again on each pass because one delta can cross several states, for
        // example the end of a line, a whole fence and the text after it. Each case consumes at
        // least one byte, so the loop ends.
        switch (mode_) {
            case Mode::Text: {
                if (!at_line_start_) {
                    // Up to and including the next line feed, everything goes out at once.
                    auto lf = find_byte(delta, '\n', pos);
                    std::size_t end = lf == std::string_view::npos ? delta.size() : lf + 1;
                    out.append(delta.substr(pos, end - pos));
                    pos = end;
                    if (lf != std::string_view::npos)
                        at_line_start_ = true;
                    break;
                }
                at_line_start_char(delta[pos++], out);
                break;
            }
            case Mode::PassFence: {
                auto lf = find_byte(delta, '\n', pos);
                std::size_t end = lf == std::string_view::npos ? delta.size() : lf;
                out.append(delta.substr(pos, end - pos));
                // The line is shown at once and also collected, since whether it closes the fence
                // is known only at its line feed, possibly several deltas later.
                pending_.append(delta.substr(pos, end - pos));
                pos = end;
                if (lf != std::string_view::npos) {
                    out += '\n';
                    ++pos;
                    bool closes = is_fence_close(pending_);
                    clear_pending();
                    if (closes) {
                        mode_ = Mode::Text;
                        at_line_start_ = true;
                    }
                }
                break;
            }
            case Mode::Candidate: {
                auto lf = find_byte(delta, '\n', pos);
                std::size_t end = lf == std::string_view::npos ? delta.size() : lf + 1;
                append_delta(candidate_->body, delta.substr(pos, end - pos));
                pos = end;
                if (lf != std::string_view::npos)
                    end_candidate_line(out);
                break;
            }
            case Mode::BareCandidate: {
                auto [outcome, used] = feed_bare(*bare_, delta.substr(pos));
                pos += used;
                if (outcome != StepOutcome::Continue)
                    end_bare(outcome, delta[pos - 1], out);
                break;
            }
        }
    }
}

void Filter::note_pending(char c) {
    pending_ += c;
    if (c == '`')
        has_tick_ = true;
    // Once anything but leading spaces and the first run of backticks has been seen, the counts
    // are final. In "```a`" the last backtick leaves `ticks_` at 3.
    if (lead_closed_)
        return;
    if (c == ' ' && ticks_ == 0)
        ++indent_;
    else if (c == '`')
        ++ticks_;
    else
        lead_closed_ = true;
}

// Settles that the held start of a line is ordinary text. When `c` is a line feed, the next
// character is at a line start again.
void Filter::emit_pending_and(char c, std::string& out) {
    out += pending_;
    out += c;
    clear_pending();
    at_line_start_ = c == '\n';
}

void Filter::at_line_start_char(char c, std::string& out) {
    if (!has_tick_) {
        // Nothing but spaces and tabs held so far.
        if (c == ' ' || c == '\t' || c == '`') {
            note_pending(c);
        } else if (c == '{') {
            bare_.emplace();
            // The leading blanks are kept apart from the object, so that the parser sees text from
            // the brace on and the blanks can be put back if the object is not a layout.
            bare_->leading = std::move(pending_);
            bare_->buffer = "{";
            clear_pending();
            mode_ = Mode::BareCandidate;
        } else {
            emit_pending_and(c, out);
        }
        return;
    }
    // Inline code such as "`x`" ends here: with one backtick counted, the "x" shows that this is
    // no fence and the line goes out.
    if (ticks_ < 3) {
        if (c == '`')
            note_pending(c);
        else
            emit_pending_and(c, out);
        return;
    }
    // Four or more leading spaces make the line plain text, the same limit as in opening_info.
    if (indent_ >= 4) {
        emit_pending_and(c, out);
        return;
    }
    if (c != '\n') {
        // The whole opening line is held until its line feed.
        note_pending(c);
        return;
    }
    std::string line = std::move(pending_);
    line += '\n';
    clear_pending();
    at_line_start_ = true;
    // opening_info returns a view into `line`, so the kind is worked out before `line` is moved
    // into the candidate below.
    FenceKind kind = classify(opening_info(line).value_or(""));
    if (kind == FenceKind::Other) {
        out += line;
        mode_ = Mode::PassFence;
        return;
    }
    candidate_.emplace();
    candidate_->opening = std::move(line);
    candidate_->kind = kind;
    mode_ = Mode::Candidate;
}

void Filter::end_candidate_line(std::string& out) {
    auto& candidate = *candidate_;
    auto line = candidate.line();
    line.remove_suffix(1);  // its line feed
    if (is_fence_close(line)) {
        // line() is a view into `body`, so the closing line is copied before the resize cuts it
        // off. The parser must not see the backticks, yet conclude needs them to put an ordinary
        // JSON fence back unchanged.
        std::string closing(candidate.line());
        candidate.body.resize(candidate.line_start);
        conclude(candidate, closing, out);
        candidate_.reset();
        mode_ = Mode::Text;
        at_line_start_ = true;
    } else if (candidate.body.size() > kMaxFenceBodyBytes) {
        // The opening line has now been shown, so the rest of this fence passes as an ordinary
        // one, up to and including its closing line.
        out += candidate.opening;
        out += candidate.body;
        candidate_.reset();
        clear_pending();
        mode_ = Mode::PassFence;
    } else {
        candidate.line_start = candidate.body.size();
    }
}

void Filter::conclude(const FenceCandidate& candidate, std::string_view closing, std::string& out) {
    if (candidate.kind == FenceKind::Layout) {
        // False means the body was not layout-like. An invalid layout has already been logged with
        // its own reason, so this covers only the remaining case; the fence is removed from the
        // text in both.
        if (!absorb_layout_like(candidate.body, true))
            base::log::warn(kTarget, "layout.invalid reason=bad_json");
        return;
    }
    if (!absorb_layout_like(candidate.body, true)) {
        out += candidate.opening;
        out += candidate.body;
        out += closing;
    }
}

void Filter::conclude_unclosed(FenceCandidate& candidate, std::string& out) {
    std::string closing;
    // The answer may end right after the closing backticks with no line feed, so the last line can
    // still be a closing one and has to be kept out of the document.
    if (is_fence_close(candidate.line())) {
        closing = candidate.line();
        candidate.body.resize(candidate.line_start);
    }
    if (candidate.kind == FenceKind::Layout) {
        if (!absorb_layout_like(candidate.body, false))
            base::log::warn(kTarget, "layout.unclosed_invalid reason=bad_json");
        return;
    }
    if (!absorb_layout_like(candidate.body, false)) {
        out += candidate.opening;
        out += candidate.body;
        out += closing;
    }
}

// There are three results: text that is not layout-like is put back with its leading blanks, an
// invalid layout is withheld and counted, and a valid one is withheld, counted and recorded.
void Filter::conclude_bare(const BareScan& scan, std::string& out) {
    auto document = layout_like(scan.buffer);
    if (!document) {
        out += scan.leading;
        out += scan.buffer;
        return;
    }
    auto layout = validate(*document);
    if (!layout) {
        g_bare_invalid.fetch_add(1);
        base::log::warn(kTarget, "layout.bare_invalid reason={}", reason_name(layout.error()));
        return;
    }
    g_bare_ok.fetch_add(1);
    record_layout(std::move(*layout), "layout.bare_ok");
}

// Used when the answer ends inside the braces. Unlike conclude_bare it has no output to write to,
// so the held text does not reach the chat on any path.
void Filter::discard_unclosed_bare(const BareScan& scan) {
    auto document = layout_like(scan.buffer);
    if (!document) {
        base::log::warn(kTarget, "layout.bare_unclosed");
        return;
    }
    auto layout = validate(*document);
    if (!layout) {
        base::log::warn(kTarget, "layout.unclosed_invalid reason={}", reason_name(layout.error()));
        return;
    }
    g_bare_ok.fetch_add(1);
    record_layout(std::move(*layout), "layout.bare_ok");
}

// Returns whether the text was layout-like, not whether it was valid: true tells the caller to
// leave the fence out of the chat. `explicit_fence` changes only the label in the log.
bool Filter::absorb_layout_like(std::string_view text, bool explicit_fence) {
    auto document = layout_like(text);
    if (!document)
        return false;
    auto layout = validate(*document);
    if (!layout) {
        base::log::warn(kTarget, "{} reason={}",
                        explicit_fence ? "layout.invalid" : "layout.unclosed_invalid",
                        reason_name(layout.error()));
        return true;
    }
    record_layout(std::move(*layout), "layout.ok");
    return true;
}

void Filter::record_layout(Json layout, std::string_view label) {
    base::log::info(kTarget, "{} blocks={}", label, layout["blocks"].size());
    // A later valid layout replaces an earlier one, while a rejected one never gets here and
    // leaves the earlier one in place.
    recorded_ = std::move(layout);
}

std::string Filter::finish_impl(bool whole_text) {
    std::string out;
    // An empty last line means the body ended with a line feed, or is empty, and
    // end_candidate_line has already judged the lines before it.
    if (whole_text && mode_ == Mode::Candidate && !candidate_->line().empty()) {
        // The whole text's last line is a complete line even without its line feed.
        auto& candidate = *candidate_;
        if (is_fence_close(candidate.line())) {
            std::string closing(candidate.line());
            candidate.body.resize(candidate.line_start);
            conclude(candidate, closing, out);
            candidate_.reset();
            mode_ = Mode::Text;
        } else if (candidate.body.size() > kMaxFenceBodyBytes) {
            out += candidate.opening;
            out += candidate.body;
            candidate_.reset();
            mode_ = Mode::PassFence;
        }
    }
    Mode mode = mode_;
    mode_ = Mode::Text;
    switch (mode) {
        case Mode::Text:
            if (!pending_.empty()) {
                auto info = opening_info(pending_);
                // A held line that is no opening, such as two spaces or a single backtick, has no
                // info and is treated as Other, so it is shown.
                FenceKind kind = info ? classify(*info) : FenceKind::Other;
                if (kind == FenceKind::Other) {
                    out += pending_;
                } else if (kind == FenceKind::Json) {
                    // The answer ended on the opening line itself. The candidate has an empty body
                    // and the default kind Json, so conclude_unclosed finds no document and gives
                    // the opening line back.
                    FenceCandidate candidate;
                    candidate.opening = pending_;
                    conclude_unclosed(candidate, out);
                } else {
                    base::log::warn(kTarget, "layout.unclosed_invalid reason=bad_json");
                }
            }
            break;
        case Mode::PassFence:
            // Nothing is left to give out: `pending_` repeats what was already shown.
            break;
        case Mode::Candidate:
            conclude_unclosed(*candidate_, out);
            candidate_.reset();
            break;
        case Mode::BareCandidate:
            discard_unclosed_bare(*bare_);
            bare_.reset();
            break;
    }
    clear_pending();
    at_line_start_ = true;
    // The last text goes through the stripper before the flush, because it may complete a held
    // pair. Flushing first would show a "<layout>" whose closing tag is still in `out`.
    std::string result = tags_.push(out);
    result += tags_.flush();
    settle_lane();
    return result;
}

std::string Filter::finish() {
    return finish_impl(false);
}

std::string Filter::finish_discarding() {
    if (mode_ == Mode::Text || mode_ == Mode::PassFence)
        return finish();
    // The stripper is emptied too, so a "<layout>" held before the cancelled document is dropped
    // with it. A layout recorded earlier stays.
    candidate_.reset();
    bare_.reset();
    tags_.reset();
    clear_pending();
    mode_ = Mode::Text;
    at_line_start_ = true;
    settle_lane();
    return {};
}

Stripped strip(std::string_view text) {
    // Block by block through one scratch buffer, so that a long answer costs one output allocation.
    constexpr std::size_t kBlock = 64 * 1024;
    Filter filter;
    Stripped result;
    result.text.reserve(text.size());
    std::string scratch;
    // The Filter keeps its state between blocks, so a cut in the middle of a tag, a fence or a
    // multi-byte character does no harm. The lanes are not used here, since run is called
    // directly.
    for (std::size_t pos = 0; pos < text.size(); pos += kBlock) {
        scratch.clear();
        filter.run(text.substr(pos, kBlock), scratch);
        filter.tags_.push_into(scratch, result.text);
    }
    result.text += filter.finish_impl(true);
    // Taken only after finish_impl, which may itself record a layout when the text ends with one.
    result.layout = std::move(filter.recorded_);
    return result;
}

}  // namespace tolm::ai_session::layout
