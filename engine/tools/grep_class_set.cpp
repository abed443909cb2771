#include "engine/tools/grep_class_set.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "engine/tools/grep_syntax.hpp"

namespace ostrel::tools {

namespace {

namespace utf8 = tolm::base::utf8;
using grep_syntax::append_rune;

constexpr char32_t kMaxRune = 0x10FFFF;
constexpr std::size_t kMaxNesting = 1000;

// A set of characters: sorted ranges that neither overlap nor touch.
using Ranges = std::vector<std::pair<char32_t, char32_t>>;

Ranges normalized(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (const auto& [lo, hi] : r) {
        if (!out.empty() && lo <= out.back().second + 1)
            out.back().second = std::max(out.back().second, hi);
        else
            out.emplace_back(lo, hi);
    }
    return out;
}

Ranges united(Ranges a, const Ranges& b) {
    a.insert(a.end(), b.begin(), b.end());
    return normalized(std::move(a));
}

Ranges complement(const Ranges& a) {
    Ranges out;
    char32_t next = 0;
    for (const auto& [lo, hi] : a) {
        if (lo > next)
            out.emplace_back(next, lo - 1);
        next = hi + 1;
    }
    if (next <= kMaxRune)
        out.emplace_back(next, kMaxRune);
    return out;
}

Ranges intersected(const Ranges& a, const Ranges& b) {
    Ranges out;
    for (std::size_t i = 0, j = 0; i < a.size() && j < b.size();) {
        const char32_t lo = std::max(a[i].first, b[j].first);
        const char32_t hi = std::min(a[i].second, b[j].second);
        if (lo <= hi)
            out.emplace_back(lo, hi);
        if (a[i].second < b[j].second)
            ++i;
        else
            ++j;
    }
    return out;
}

// A bracket class as ripgrep reads it: a first operand, then each operator with the operand after it, taken
// left to right; an operand is the union of its items.
enum class SetOp : std::uint8_t { And, Minus, Xor };
struct Operand;
struct ClassSet {
    bool negated = false;
    std::vector<Operand> operands;
    std::vector<SetOp> ops;  // ops[i] joins operands[i + 1] to what comes before it
};
struct Operand {
    Ranges runes;                    // the characters and ranges written out
    std::vector<std::string> items;  // class items as RE2 reads them inside brackets (\pL, [:alpha:])
    bool minus_word = false;         // \W and \S, whose RE2 meanings are ASCII's
    bool minus_space = false;
    std::vector<ClassSet> nested;
};

// Reads the bracket class at a place of the pattern, as ripgrep's syntax has it.
class ClassReader {
  public:
    ClassReader(std::string_view pattern, std::size_t at) : p_(pattern), at_(at), start_(at) {}

    std::optional<ClassSet> read() { return bracket(); }
    // Where the class ends (after its "]"), once read.
    std::size_t end() const { return at_; }
    // Whether it nests a class or joins parts with an operator: what RE2 reads otherwise.
    bool uses_sets() const { return uses_sets_; }
    const std::string& error() const { return error_; }

  private:
    char peek(std::size_t ahead = 0) const { return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0'; }
    bool at_operator() const {
        const char c = peek();
        return (c == '&' || c == '-' || c == '~') && peek(1) == c;
    }
    std::nullopt_t fail(std::string message) {
        if (error_.empty())
            error_ = std::move(message);
        return std::nullopt;
    }
    std::nullopt_t unclosed() {
        return fail(
            fmt::format("unclosed character class in {}: inside brackets \"[\" opens a class of its "
                        "own, as in ripgrep; write \\[ for the character",
                        p_.substr(start_)));
    }

    std::optional<ClassSet> bracket() {
        ++at_;
        ClassSet set;
        if (peek() == '^') {
            set.negated = true;
            ++at_;
        }
        // Dashes right after the opening are characters, and so is a "]" that comes first. RE2 reads two of
        // them as a range from "-".
        Operand first;
        for (int dashes = 1; peek() == '-'; ++dashes) {
            first.runes.emplace_back('-', '-');
            ++at_;
            uses_sets_ = uses_sets_ || dashes == 2;
        }
        if (first.runes.empty() && peek() == ']') {
            first.runes.emplace_back(']', ']');
            ++at_;
        }
        for (;;) {
            if (!operand(first))
                return std::nullopt;
            set.operands.push_back(std::move(first));
            first = Operand{};
            if (peek() == ']') {
                ++at_;
                return set;
            }
            uses_sets_ = true;
            set.ops.push_back(peek() == '&' ? SetOp::And : peek() == '-' ? SetOp::Minus : SetOp::Xor);
            at_ += 2;
        }
    }

    // The items of an operand, up to the next operator or the class's "]".
    bool operand(Operand& out) {
        for (;;) {
            if (at_ >= p_.size()) {
                unclosed();
                return false;
            }
            if (peek() == ']' || at_operator())
                return true;
            if (peek() == '[' && peek(1) == ':') {
                if (const std::size_t close = p_.find(":]", at_ + 2); close != std::string_view::npos) {
                    out.items.emplace_back(p_.substr(at_, close + 2 - at_));
                    at_ = close + 2;
                    continue;
                }
            }
            if (peek() == '[') {
                uses_sets_ = true;
                if (++depth_ > kMaxNesting) {
                    fail(fmt::format("character classes nest more than {} deep", kMaxNesting));
                    return false;
                }
                auto nested = bracket();
                --depth_;
                if (!nested)
                    return false;
                out.nested.push_back(std::move(*nested));
                continue;
            }
            if (!range(out))
                return false;
        }
    }

    // A character, a range of them or a class escape.
    bool range(Operand& out) {
        const std::size_t from = at_;
        bool is_class = false;
        const auto lo = item(out, is_class);
        if (!lo && !is_class)
            return false;
        if (peek() != '-' || peek(1) == ']' || peek(1) == '-' || peek(1) == '\0') {
            if (lo)
                out.runes.emplace_back(*lo, *lo);
            return true;
        }
        ++at_;
        bool hi_is_class = false;
        Operand scratch;
        const auto hi = item(scratch, hi_is_class);
        if (!lo || !hi || *hi < *lo) {
            fail(fmt::format("invalid character class range: {}", p_.substr(from, at_ - from)));
            return false;
        }
        out.runes.emplace_back(*lo, *hi);
        return true;
    }

    // The character at the reader's place; none for a class escape (added to `out`, `is_class` set) and
    // where reading fails.
    std::optional<char32_t> item(Operand& out, bool& is_class) {
        if (peek() == '\\') {
            const char e = peek(1);
            is_class = true;
            switch (e) {
                case 'd':
                    at_ += 2;
                    out.items.emplace_back("\\p{Nd}");
                    return std::nullopt;
                case 'D':
                    at_ += 2;
                    out.items.emplace_back("\\P{Nd}");
                    return std::nullopt;
                case 'w':
                    at_ += 2;
                    out.items.emplace_back(grep_syntax::kWordItems);
                    return std::nullopt;
                case 's':
                    at_ += 2;
                    out.items.emplace_back(grep_syntax::kSpaceItems);
                    return std::nullopt;
                case 'W':
                    at_ += 2;
                    out.minus_word = true;
                    return std::nullopt;
                case 'S':
                    at_ += 2;
                    out.minus_space = true;
                    return std::nullopt;
                case 'p':
                case 'P': {
                    const std::size_t from = at_;
                    if (const auto text = grep_syntax::unicode_class_text(p_, at_)) {
                        out.items.emplace_back(*text);
                        return std::nullopt;
                    }
                    is_class = false;
                    return fail(fmt::format("invalid escape in a character class: {}", p_.substr(from)));
                }
                default:
                    break;
            }
            is_class = false;
            const std::size_t from = at_;
            ++at_;
            if (const auto rune = grep_syntax::escaped_rune(p_, at_))
                return rune;
            return fail(
                fmt::format("Grep cannot read the escape {} inside a class with &&, --, ~~ or a "
                            "nested class",
                            p_.substr(from, 2)));
        }
        const auto d = utf8::decode_at(p_, at_);
        if (!d.valid)
            return fail("invalid UTF-8 in a character class");
        at_ += d.length;
        return d.scalar;
    }

    std::string_view p_;
    std::size_t at_;
    std::size_t start_;
    std::size_t depth_ = 0;
    bool uses_sets_ = false;
    std::string error_;
};

// Where RE2 ends the bracket class at `at` (after its "]"), or the pattern's end when it does not close.
std::size_t re2_class_end(std::string_view p, std::size_t at) {
    at = grep_syntax::class_items_start(p, at);
    while (at < p.size() && p[at] != ']') {
        if (p[at] == '\\') {
            at += 2;
        } else if (p.substr(at).starts_with("[:")) {
            const std::size_t close = p.find(":]", at + 2);
            at = close == std::string_view::npos ? at + 1 : close + 2;
        } else {
            ++at;
        }
    }
    return std::min(p.size(), at + 1);
}

// Every character in order as UTF-8, which a class is run over to find the characters it holds, and the
// sets of the classes the operands name.
class Alphabet {
  public:
    // The characters of the RE2 class with `items` (compared without case when `fold`). What RE2's tables say
    // never changes, and reading a class from them costs a pass over every character: each class is asked of
    // RE2 once in the process's life, and kept (up to a bound).
    tolm::base::Result<Ranges, std::string> members(std::string_view items, bool fold) const {
        if (const Ranges* known = well_known(items, fold))
            return *known;
        static std::mutex mu;
        static std::map<std::pair<std::string, bool>, Ranges> asked;
        auto key = std::pair{std::string(items), fold};
        {
            const std::lock_guard lock(mu);
            if (const auto it = asked.find(key); it != asked.end())
                return it->second;
        }
        auto listed = scan(items, fold);
        if (listed) {
            const std::lock_guard lock(mu);
            if (asked.size() < kKeptClasses)
                asked.emplace(std::move(key), *listed);
        }
        return listed;
    }

    // ripgrep's \w, \d and \s, which most classes hold: they never change, and are asked of RE2 once.
    static const Ranges* well_known(std::string_view items, bool fold) {
        static const std::map<std::string, Ranges, std::less<>> table = [] {
            const Alphabet alphabet;
            std::map<std::string, Ranges, std::less<>> t;
            for (const std::string_view i :
                 {grep_syntax::kWordItems, grep_syntax::kSpaceItems, std::string_view("\\p{Nd}")})
                t.emplace(i, alphabet.scan(i, false).value());
            return t;
        }();
        const auto it = table.find(items);
        return fold || it == table.end() ? nullptr : &it->second;
    }

  private:
    // As runs of the text: from the text's start, a run of members, then one of the others, and so on, each
    // the longest there. Searches that start where they must end at once; an unanchored search would read
    // each run of members twice, forward to its end and back to its start.
    tolm::base::Result<Ranges, std::string> scan(std::string_view items, bool fold) const {
        RE2::Options options;
        options.set_log_errors(false);
        options.set_case_sensitive(!fold);
        options.set_longest_match(true);
        const RE2 in(fmt::format("[{}]+", items), options);
        if (!in.ok())
            return tolm::base::err(in.error());
        const RE2 out_of(fmt::format("[^{}]+", items), options);
        if (!out_of.ok())
            return tolm::base::err(out_of.error());
        const std::string& all = text();
        Ranges out;
        re2::StringPiece found;
        for (std::size_t at = 0; at < all.size();) {
            if (in.Match(all, at, all.size(), RE2::ANCHOR_START, &found, 1)) {
                std::size_t last = at + found.size() - 1;
                while (last > at && (static_cast<unsigned char>(all[last]) & 0xC0) == 0x80)
                    --last;
                out.emplace_back(utf8::decode_at(all, at).scalar, utf8::decode_at(all, last).scalar);
                at += found.size();
            }
            if (at < all.size() && out_of.Match(all, at, all.size(), RE2::ANCHOR_START, &found, 1))
                at += found.size();
        }
        return out;
    }

    // Made at the first question, written byte by byte into its final size: some four million appends would
    // cost more than the runs.
    const std::string& text() const {
        if (!text_.empty())
            return text_;
        constexpr std::size_t kSize =
            0x80 + (0x800 - 0x80) * 2 + (0x10000 - 0x800 - 0x800) * 3 + 0x100000 * 4;
        text_.resize(kSize);
        auto* out = reinterpret_cast<unsigned char*>(text_.data());
        for (char32_t c = 0; c <= kMaxRune; ++c) {
            if (c == 0xD800)
                c = 0xE000;
            if (c < 0x80) {
                *out++ = static_cast<unsigned char>(c);
            } else if (c < 0x800) {
                *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
                *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
                *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            } else {
                *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
                *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
                *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
            }
        }
        return text_;
    }

    static constexpr std::size_t kKeptClasses = 256;
    mutable std::string text_;
};

// The characters of a class read by ClassReader.
class SetEvaluator {
  public:
    SetEvaluator(const Alphabet& alphabet, bool fold) : alphabet_(alphabet), fold_(fold) {}

    tolm::base::Result<Ranges, std::string> of(const ClassSet& set) {
        auto chars = of(set.operands.front());
        if (!chars)
            return chars;
        for (std::size_t i = 0; i < set.ops.size(); ++i) {
            auto next = of(set.operands[i + 1]);
            if (!next)
                return next;
            switch (set.ops[i]) {
                case SetOp::And:
                    *chars = intersected(*chars, *next);
                    break;
                case SetOp::Minus:
                    *chars = intersected(*chars, complement(*next));
                    break;
                case SetOp::Xor:
                    *chars = intersected(united(*chars, *next), complement(intersected(*chars, *next)));
                    break;
            }
        }
        if (set.negated)
            *chars = complement(*chars);
        return chars;
    }

  private:
    tolm::base::Result<Ranges, std::string> of(const Operand& operand) {
        // Characters written out are what they say, unless case folding brings others: RE2 knows which.
        Ranges chars = fold_ ? Ranges() : normalized(operand.runes);
        std::vector<std::string> items = operand.items;
        if (fold_ && !operand.runes.empty()) {
            std::string written;
            for (const auto& [lo, hi] : operand.runes) {
                append_rune(written, lo);
                if (hi != lo) {
                    written += '-';
                    append_rune(written, hi);
                }
            }
            items.push_back(std::move(written));
        }
        for (const auto& item : items) {
            auto listed = alphabet_.members(item, fold_);
            if (!listed)
                return listed;
            chars = united(std::move(chars), *listed);
        }
        for (const auto& [minus, items] : {std::pair{operand.minus_word, grep_syntax::kWordItems},
                                           std::pair{operand.minus_space, grep_syntax::kSpaceItems}}) {
            if (!minus)
                continue;
            auto named = alphabet_.members(items, fold_);
            if (!named)
                return named;
            chars = united(std::move(chars), complement(*named));
        }
        for (const auto& nested : operand.nested) {
            auto inner = of(nested);
            if (!inner)
                return inner;
            chars = united(std::move(chars), *inner);
        }
        return chars;
    }

    const Alphabet& alphabet_;
    bool fold_;
};

// The RE2 class of the characters.
std::string written_class(const Ranges& chars) {
    std::string out = "[";
    for (const auto& [lo, hi] : chars) {
        append_rune(out, lo);
        if (hi != lo) {
            out += '-';
            append_rune(out, hi);
        }
    }
    out += ']';
    return out;
}

}  // namespace

const std::vector<std::pair<char32_t, char32_t>>& word_character_ranges() {
    return *Alphabet::well_known(grep_syntax::kWordItems, false);
}

bool folds_within_ascii(char32_t letter) {
    static const std::bitset<128> within = [] {
        std::bitset<128> ascii;
        for (char32_t c = 'A'; c <= 'Z'; ++c)
            ascii.set(c).set(c + ('a' - 'A'));
        // The forms beyond ASCII of any ASCII letter, and the letters each is a form of.
        const auto beyond = Alphabet().members("A-Za-z", true);
        for (const auto& [lo, hi] : beyond.value()) {
            for (char32_t c = std::max<char32_t>(lo, 0x80); c <= hi; ++c) {
                std::string form;
                utf8::append(form, c);
                for (char32_t l = 'A'; l <= 'Z'; ++l) {
                    if (RE2::FullMatch(form, RE2(fmt::format("(?i){}", static_cast<char>(l))))) {
                        ascii.reset(l);
                        ascii.reset(l + ('a' - 'A'));
                    }
                }
            }
        }
        return ascii;
    }();
    return letter < 128 && within.test(letter);
}

tolm::base::Result<std::string, std::string> write_out_class_sets(std::string_view p, bool case_insensitive) {
    std::string out;
    std::size_t copied = 0;
    bool fold = case_insensitive;
    std::vector<bool> around;  // the setting outside each open group
    std::unique_ptr<Alphabet> alphabet;
    for (std::size_t at = 0; at < p.size();) {
        const char c = p[at];
        if (c == '\\') {
            if (p.substr(at).starts_with("\\Q")) {
                const std::size_t end = p.find("\\E", at + 2);
                at = end == std::string_view::npos ? p.size() : end + 2;
            } else {
                at = std::min(p.size(), at + 2);
            }
            continue;
        }
        if (c == '(') {
            around.push_back(fold);
            ++at;
            if (at < p.size() && p[at] == '?') {
                // (?i) switches the rest of the group around it, (?i:...) a group of its own.
                std::size_t i = at + 1;
                bool on = true;
                bool flag = fold;
                for (; i < p.size() && std::string_view("imsU-").find(p[i]) != std::string_view::npos; ++i) {
                    if (p[i] == '-')
                        on = false;
                    else if (p[i] == 'i')
                        flag = on;
                }
                if (i < p.size() && p[i] == ')' && i > at + 1) {
                    around.pop_back();
                    fold = flag;
                    at = i + 1;
                } else if (i < p.size() && p[i] == ':') {
                    fold = flag;
                    at = i + 1;
                }
            }
            continue;
        }
        if (c == ')') {
            if (!around.empty()) {
                fold = around.back();
                around.pop_back();
            }
            ++at;
            continue;
        }
        if (c != '[') {
            ++at;
            continue;
        }
        ClassReader reader(p, at);
        const auto set = reader.read();
        if (!set && !reader.uses_sets()) {
            // Not read up to an operator: a class whose text holds none is RE2's to judge, in its words.
            const std::size_t end = re2_class_end(p, at);
            const std::string_view text = p.substr(at, end - at);
            if (text.find("&&") != std::string_view::npos || text.find("--") != std::string_view::npos ||
                text.find("~~") != std::string_view::npos)
                return tolm::base::err(reader.error());
            at = end;
            continue;
        }
        if (!set)
            return tolm::base::err(reader.error());
        // A negated class of \W or \S beside other items ("[^\W_]", "[^\S ]") stands for word or space
        // characters less some, which RE2 has no class for: it is written out too.
        const bool less_some = set->negated && set->operands.size() == 1 &&
                               (set->operands[0].minus_word || set->operands[0].minus_space) &&
                               (!set->operands[0].items.empty() || !set->operands[0].runes.empty());
        if (!reader.uses_sets() && !less_some) {
            at = reader.end();
            continue;
        }
        if (!alphabet)
            alphabet = std::make_unique<Alphabet>();
        auto chars = SetEvaluator(*alphabet, fold).of(*set);
        if (!chars)
            return tolm::base::err(std::move(chars).error());
        *chars = intersected(*chars, complement({{0xD800, 0xDFFF}}));
        const std::string_view written = p.substr(at, reader.end() - at);
        if (chars->empty())
            return tolm::base::err(
                fmt::format("the character class {} holds no character, which ripgrep refuses", written));
        out += p.substr(copied, at - copied);
        // Its characters are those of every case already: RE2 need not fold them again.
        out += fold ? "(?-i:" + written_class(*chars) + ")" : written_class(*chars);
        at = copied = reader.end();
    }
    if (copied == 0)
        return std::string(p);
    out += p.substr(copied);
    return out;
}

}  // namespace ostrel::tools
