// Takes the layout documents out of the assistant's answer before it reaches the chat: a document in a
// "layout" or "json" code fence, bare on its own lines from a line-leading "{" to its matching "}", and the
// "<layout>" "</layout>" pair left empty around one. Layout-like documents (an object with "version" and
// "blocks") are validated and the last valid one is kept; other JSON stays in the text, and nothing inside
// an ordinary code fence is examined. Two forms with one set of rules: `Filter` for the streamed answer,
// `strip` for the whole text. Candidates are held back within fixed limits (8 KiB bare, 64 KiB fenced).
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tolm::ai_session::layout {

inline constexpr std::size_t kMaxBareBytes = 8192;
inline constexpr std::size_t kMaxFenceBodyBytes = 65536;

enum class FenceKind { Layout, Json, Other };
// "layout" is Layout, "json" or nothing is Json, anything else Other: trimmed, ASCII case ignored.
FenceKind classify(std::string_view info);
// The info string of an opening fence line (at most 3 leading spaces, then 3 or more backticks), untrimmed;
// nothing when the line is not one. A trailing carriage return and line feed are not part of it.
std::optional<std::string_view> opening_info(std::string_view line);

// Removes "<layout>" "</layout>" pairs with only white space between them from a stream of text.
class TagStripper {
  public:
    std::string push(std::string_view text);
    // push, appending to `out`.
    void push_into(std::string_view text, std::string& out);
    // The held text, given back; the stripper is empty afterwards.
    std::string flush();
    // Drops whatever is held.
    void reset() { *this = TagStripper(); }
    // Nothing held: text without "<" passes unchanged.
    bool idle() const { return !inside_ && opening_.empty(); }
    std::size_t held_bytes() const {
        return opening_.size() + gap_.size() + closing_.size() + partial_.size();
    }

  private:
    void push_char(char c, std::string& out);
    void flush_into(std::string& out);

    std::string opening_;
    bool inside_ = false;
    std::string gap_;
    std::string closing_;
    std::string partial_;  // an incomplete multi-byte character after a held "<layout>"
};

// A layout or JSON fence being held: its opening line and the body so far, whose current line starts at
// `line_start`.
struct FenceCandidate {
    std::string opening;
    std::string body;
    std::size_t line_start = 0;
    FenceKind kind = FenceKind::Json;

    std::string_view line() const { return std::string_view(body).substr(line_start); }
};

enum class StepOutcome { Continue, Complete, TooLarge };

// The scan of a bare candidate: braces counted outside JSON strings.
struct BareScan {
    std::string leading;  // the spaces and tabs before the brace
    std::string buffer;   // from the brace on
    std::int32_t depth = 1;
    bool in_string = false;
    bool escaped = false;

    StepOutcome step(char c);
};
// Steps through `text` up to the first Complete or TooLarge; the outcome and the bytes consumed.
std::pair<StepOutcome, std::size_t> feed_bare(BareScan& scan, std::string_view text);

// The process-wide counts of bare layouts that passed and that failed validation.
std::uint64_t bare_ok_count();
std::uint64_t bare_invalid_count();

// The whole-text form: the text without its layout documents and the last valid layout in it.
struct Stripped {
    std::string text;
    std::optional<nlohmann::json> layout;
};
Stripped strip(std::string_view text);

// The streaming form: one per turn. Apart from where the answer ends inside a fenced candidate (`strip` sees
// its last line as a complete line), a new Filter pushed a text in any split and then finished gives what
// `strip` gives.
class Filter {
  public:
    // The part of the delta (with text held before) that may be shown now.
    std::string push(std::string_view delta) {
        // The common delta, inside a line of plain text, goes out as it is; a single byte (a stream of
        // one-byte deltas is the costliest case) without the general checks.
        if (lane_ == Lane::Plain) {
            if (delta.size() == 1) {
                if (delta[0] != '\n' && delta[0] != '<')
                    return std::string(1, delta[0]);
            } else if (is_inert(delta)) {
                return std::string(delta);
            }
        }
        return push_held(delta);
    }
    // Concludes what is held and gives back the rest; the Filter is as new afterwards (its recorded layout
    // stays).
    std::string finish();
    // For a cancelled turn: like finish in plain text or an ordinary fence, else drops what is held.
    std::string finish_discarding();
    // The last valid layout this Filter took out, normalised.
    const std::optional<nlohmann::json>& recorded() const { return recorded_; }
    // Bytes held back now (for the limits' tests).
    std::size_t held_bytes() const;

  private:
    friend Stripped strip(std::string_view text);
    enum class Mode { Text, PassFence, Candidate, BareCandidate };
    // Where the next delta goes without the full scan, worked out again after every state change: Plain is
    // plain text inside a line, LineStart the start of a line with nothing held, Opening the rest of a
    // fence's opening line, Fence a line of an ordinary fence, Candidate a line of a held fence, Bare a held
    // bare candidate; Scan takes the full path.
    enum class Lane : std::uint8_t { Plain, LineStart, Opening, Fence, Candidate, Bare, Scan };

    // Text with neither a line feed nor a "<" changes no state of the filter or of the tag stripper outside
    // a line start.
    static bool is_inert(std::string_view text) {
        // A long text is searched by the library, a short one (most deltas) by a plain loop.
        constexpr std::size_t kShort = 16;
        if (text.size() >= kShort)
            return text.find('\n') == std::string_view::npos && text.find('<') == std::string_view::npos;
        for (char c : text) {
            if (c == '\n' || c == '<')
                return false;
        }
        return true;
    }
    std::string push_held(std::string_view delta);
    // The full scan over `delta` (after `out`), then the tag stripper over the lot.
    std::string scan(std::string_view delta);
    std::string scan_into(std::string_view delta, std::string& out);
    std::string end_bare_and_scan(StepOutcome outcome, std::string_view delta, std::size_t used);
    void settle_lane();
    void end_bare(StepOutcome outcome, char last, std::string& out);

    void run(std::string_view delta, std::string& out);
    void at_line_start_char(char c, std::string& out);
    void note_pending(char c);
    void emit_pending_and(char c, std::string& out);
    void clear_pending();
    void end_candidate_line(std::string& out);
    std::string finish_impl(bool whole_text);

    void conclude(const FenceCandidate& candidate, std::string_view closing, std::string& out);
    void conclude_unclosed(FenceCandidate& candidate, std::string& out);
    void conclude_bare(const BareScan& scan, std::string& out);
    void discard_unclosed_bare(const BareScan& scan);
    bool absorb_layout_like(std::string_view text, bool explicit_fence);
    void record_layout(nlohmann::json layout, std::string_view label);

    std::string pending_;
    bool at_line_start_ = true;
    // What `pending_` holds at a line start: whether it has a backtick, its leading spaces, the backticks
    // right after them, and whether anything else followed those.
    bool has_tick_ = false;
    std::size_t indent_ = 0;
    std::size_t ticks_ = 0;
    bool lead_closed_ = false;
    Mode mode_ = Mode::Text;
    Lane lane_ = Lane::Scan;
    std::optional<FenceCandidate> candidate_;
    std::optional<BareScan> bare_;
    TagStripper tags_;
    std::optional<nlohmann::json> recorded_;
};

}  // namespace tolm::ai_session::layout
