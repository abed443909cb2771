#include "engine/tools/grep_pattern.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"
#include "engine/tools/grep_class_set.hpp"
#include "engine/tools/grep_needles.hpp"
#include "engine/tools/grep_syntax.hpp"

namespace ostrel::tools {

namespace utf8 = tolm::base::utf8;

namespace {

using grep_syntax::append_rune;
using grep_syntax::kSpaceItems;
using grep_syntax::kWordItems;

// RE2's memory budget for each expression: its program and the states its lazy DFA keeps. A counted Unicode
// class ("\w{30}", "\P{Nd}{300}") needs many more states than RE2's default of 8 MiB holds, and RE2 then
// falls back to a matcher some fifty times slower. The states are made only as a search needs them.
constexpr std::int64_t kExpressionMemory = 64 << 20;

// A class no character is in.
constexpr std::string_view kNothing = "[^\\x{0}-\\x{10FFFF}]";

std::string word_class() {
    return fmt::format("[{}]", kWordItems);
}
std::string non_word_class() {
    return fmt::format("[^{}]", kWordItems);
}

// Whether a character is in a class RE2 compiles: the ASCII ones from a table, the others asked once each and
// kept (those of the Basic Multilingual Plane in a table of two bits each, made at the first such question);
// or, for a class whose characters are known as ranges, looked up among them.
class CharTest {
  public:
    using Ranges = std::vector<std::pair<char32_t, char32_t>>;
    explicit CharTest(const Ranges& ranges) : ranges_(&ranges) {}
    CharTest(std::string_view expression, bool fold) {
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(!fold);
        re_ = std::make_unique<re2::RE2>(expression, o);
        for (char32_t c = 0; c < 128; ++c)
            ascii_[c] = ask(c);
    }
    bool operator()(char32_t c) const {
        if (ranges_ != nullptr) {
            const auto it = std::lower_bound(ranges_->begin(), ranges_->end(), c,
                                             [](const auto& range, char32_t x) { return range.second < x; });
            return it != ranges_->end() && it->first <= c;
        }
        if (c < 128)
            return ascii_[c];
        if (c < 0x10000) {
            if (plane_.empty())
                plane_.assign(0x10000 / 4, 0);
            std::uint8_t& cell = plane_[c / 4];
            const unsigned shift = (c % 4) * 2;
            const unsigned known = (cell >> shift) & 3u;
            if (known != 0)
                return known == 2;
            const bool in = ask(c);
            cell = static_cast<std::uint8_t>(cell | ((in ? 2u : 1u) << shift));
            return in;
        }
        if (auto it = beyond_.find(c); it != beyond_.end())
            return it->second;
        const bool in = ask(c);
        if (beyond_.size() < 65536)
            beyond_.emplace(c, in);
        return in;
    }

  private:
    bool ask(char32_t c) const {
        std::string bytes;
        utf8::append(bytes, c);
        return RE2::FullMatch(bytes, *re_);
    }
    const Ranges* ranges_ = nullptr;
    std::unique_ptr<re2::RE2> re_;
    std::bitset<128> ascii_;
    mutable std::vector<std::uint8_t> plane_;
    mutable std::unordered_map<char32_t, bool> beyond_;
};

// What the characters a piece of a pattern matches are, as a word boundary sees them; the two ends of a
// match, with nothing of the match read yet there, and the same after a boundary was passed; the line's own
// start or end, which an anchor has made sure of.
using Sides = std::uint8_t;
constexpr Sides kWord = 1;
constexpr Sides kNonWord = 2;
constexpr Sides kEither = 4;
constexpr Sides kEdge = 8;
constexpr Sides kEdgeAfterBoundary = 16;
constexpr Sides kLineEdge = 32;
constexpr Sides kEdges = kEdge | kEdgeAfterBoundary;

struct Atom {
    enum class Kind : std::uint8_t { Literal, Class, Any, AnyByte };
    Kind kind = Kind::Literal;
    char32_t rune = 0;  // Literal
    bool fold = false;  // compared without case
    // Class: the items RE2 reads (Unicode meanings written out), less \W and \S, which it cannot hold in a
    // class: those are told apart.
    bool negated = false;
    std::string items;
    bool minus_word = false;
    bool minus_space = false;
    Sides sides = kEither;
};

struct Node {
    enum class Kind : std::uint8_t {
        Empty,
        Atom,
        Concat,
        Alternate,
        Repeat,
        Group,
        Flags,
        LineStart,
        LineEnd,
        TextStart,
        TextEnd,
        Boundary,
        NotBoundary,
    };
    Kind kind = Kind::Empty;
    std::vector<Node> children;
    std::size_t index = 0;  // Atom: into the atoms; a boundary: its number among them
    std::string text;       // Group: its opening as written; Flags and Repeat: as written
    int min = 0;            // Repeat; max -1: no bound
    int max = 0;
    // Memo of the boundary analysis, by the sides it was given: 0xFF not yet seen.
    std::array<std::uint8_t, 64> forward{};
    std::array<std::uint8_t, 64> backward{};
};

// A pattern as RE2 writes it, taken apart. The pattern has compiled with RE2 already, so the reader only
// needs to find the extent and meaning of each piece; anything it does not know ends the reading.
class Reader {
  public:
    Reader(std::string_view p, bool fold, std::vector<Atom>& atoms) : p_(p), fold_(fold), atoms_(atoms) {}

    std::optional<Node> read() {
        Node root = alternation();
        if (failed_ || at_ != p_.size())
            return std::nullopt;
        return root;
    }
    std::size_t boundaries() const { return boundaries_; }
    // What each literal is to a boundary: asked only of a pattern that has one, since the first question
    // reads RE2's tables of word characters.
    void settle_sides() {
        for (Atom& a : atoms_)
            if (a.kind == Atom::Kind::Literal)
                a.sides = (*word_test())(a.rune) ? kWord : kNonWord;
    }
    static constexpr std::size_t kMaxDepth = 1000;
    bool too_deep() const { return too_deep_; }
    // Why the reading ended, where a pattern is refused for what it says.
    const std::string& error() const { return error_; }
    // Whether a character is a word character: made at the first question, and handed on to the line checks,
    // which ask it again.
    const std::shared_ptr<CharTest>& word_test() {
        if (!word_)
            word_ = std::make_shared<CharTest>(word_character_ranges());
        return word_;
    }

  private:
    bool more() const { return !failed_ && at_ < p_.size(); }
    char peek(std::size_t ahead = 0) const { return at_ + ahead < p_.size() ? p_[at_ + ahead] : '\0'; }
    void fail() { failed_ = true; }

    Node alternation() {
        std::vector<Node> branches;
        branches.push_back(concatenation());
        while (more() && peek() == '|') {
            ++at_;
            branches.push_back(concatenation());
        }
        if (branches.size() == 1)
            return std::move(branches.front());
        Node n;
        n.kind = Node::Kind::Alternate;
        n.children = std::move(branches);
        return n;
    }

    Node concatenation() {
        Node n;
        n.kind = Node::Kind::Concat;
        while (more() && peek() != '|' && peek() != ')') {
            const char c = peek();
            if (c == '*' || c == '+' || c == '?') {
                ++at_;
                repeat(n, c == '+' ? 1 : 0, c == '?' ? 1 : -1, std::string(1, c));
                continue;
            }
            if (c == '{') {
                int min = 0;
                int max = 0;
                if (const std::size_t length = braces(min, max); length > 0) {
                    const std::string text(p_.substr(at_, length));
                    at_ += length;
                    repeat(n, min, max, text);
                    continue;
                }
            }
            piece(n.children);
        }
        return n;
    }

    // {n}, {n,} or {n,m} at the reader's place: its length, or 0 where the brace is a plain character.
    std::size_t braces(int& min, int& max) const {
        std::size_t i = at_ + 1;
        auto number = [&](int& out) {
            const std::size_t from = i;
            while (i < p_.size() && std::isdigit(static_cast<unsigned char>(p_[i])))
                ++i;
            if (i == from || i - from > 4)
                return false;
            std::from_chars(p_.data() + from, p_.data() + i, out);
            return true;
        };
        if (!number(min))
            return 0;
        max = min;
        if (i < p_.size() && p_[i] == ',') {
            ++i;
            max = -1;
            if (i < p_.size() && p_[i] != '}' && !number(max))
                return 0;
        }
        if (i >= p_.size() || p_[i] != '}')
            return 0;
        return i + 1 - at_;
    }

    void repeat(Node& concat, int min, int max, std::string text) {
        if (concat.children.empty())
            return fail();
        // RE2 would repeat what stands before the flags, ripgrep repeats nothing: refused, as ripgrep does.
        if (concat.children.back().kind == Node::Kind::Flags) {
            error_ = fmt::format(
                "repetition operator missing expression: {}{} repeats a flag group, which ripgrep refuses",
                concat.children.back().text, text);
            return fail();
        }
        if (peek() == '?') {  // the lazy form: the same lines match
            text += '?';
            ++at_;
        }
        Node r;
        r.kind = Node::Kind::Repeat;
        r.min = min;
        r.max = max;
        r.text = std::move(text);
        r.children.push_back(std::move(concat.children.back()));
        concat.children.back() = std::move(r);
    }

    std::size_t add_atom(Atom a) {
        // Digits, punctuation and the other ASCII characters that are not letters have no other case: the
        // text every match holds can count them.
        const bool caseless = a.kind == Atom::Kind::Literal && a.rune < 0x80 &&
                              std::isalpha(static_cast<unsigned char>(a.rune)) == 0;
        a.fold = a.fold || (fold_ && !caseless && a.kind != Atom::Kind::Any && a.kind != Atom::Kind::AnyByte);
        atoms_.push_back(std::move(a));
        return atoms_.size() - 1;
    }
    static Node atom_node(std::size_t index) {
        Node n;
        n.kind = Node::Kind::Atom;
        n.index = index;
        return n;
    }
    static Node simple(Node::Kind kind) {
        Node n;
        n.kind = kind;
        return n;
    }
    void literal(std::vector<Node>& out, char32_t rune) {
        Atom a;
        a.kind = Atom::Kind::Literal;
        a.rune = rune;
        // What it is to a boundary is settled once the pattern is read, where it has one (settle_sides).
        out.push_back(atom_node(add_atom(std::move(a))));
    }

    // One piece: a character, a class, a group, an anchor; \Q...\E gives one literal per character.
    void piece(std::vector<Node>& out) {
        const char c = peek();
        switch (c) {
            case '(':
                return group(out);
            case '[':
                return out.push_back(bracket_class());
            case '.': {
                ++at_;
                Atom a;
                a.kind = Atom::Kind::Any;
                return out.push_back(atom_node(add_atom(std::move(a))));
            }
            case '^':
                ++at_;
                return out.push_back(simple(Node::Kind::LineStart));
            case '$':
                ++at_;
                return out.push_back(simple(Node::Kind::LineEnd));
            case '\\':
                return escape(out);
            default: {
                const auto d = utf8::decode_at(p_, at_);
                if (!d.valid)
                    return fail();
                at_ += d.length;
                return literal(out, d.scalar);
            }
        }
    }

    void group(std::vector<Node>& out) {
        const std::size_t open = at_;
        ++at_;
        const bool saved_fold = fold_;
        if (peek() == '?') {
            if (peek(1) == 'P' && peek(2) == '<') {
                const std::size_t close = p_.find('>', at_);
                if (close == std::string_view::npos)
                    return fail();
                at_ = close + 1;
            } else if (peek(1) == ':') {
                at_ += 2;
            } else {
                // Flags: (?i) for the rest of the group around, (?i:...) for a group of their own.
                std::size_t i = at_ + 1;
                bool on = true;
                bool fold = fold_;
                for (; i < p_.size() && p_[i] != ')' && p_[i] != ':'; ++i) {
                    const char f = p_[i];
                    if (f == '-')
                        on = false;
                    else if (f == 'i')
                        fold = on;
                    else if (f != 'm' && f != 's' && f != 'U')
                        return fail();
                }
                if (i >= p_.size())
                    return fail();
                at_ = i + 1;
                if (p_[i] == ')') {
                    fold_ = fold;
                    Node f = simple(Node::Kind::Flags);
                    f.text = std::string(p_.substr(open, at_ - open));
                    return out.push_back(std::move(f));
                }
                fold_ = fold;
            }
        }
        // Each group is a level of the reader's stack, and of every walk over the tree after it.
        if (++depth_ > kMaxDepth) {
            too_deep_ = true;
            return fail();
        }
        Node g;
        g.kind = Node::Kind::Group;
        g.text = std::string(p_.substr(open, at_ - open));
        g.children.push_back(alternation());
        if (failed_ || peek() != ')')
            return fail();
        ++at_;
        --depth_;
        fold_ = saved_fold;
        out.push_back(std::move(g));
    }

    // The character of an escape that stands for one (at the reader's place, after the backslash), or none.
    std::optional<char32_t> escaped_rune() { return grep_syntax::escaped_rune(p_, at_); }

    // \pL, \p{Greek}, \PL, \P{^Greek}: their whole text, at the reader's place on the backslash.
    std::optional<std::string> unicode_class_text() {
        const auto text = grep_syntax::unicode_class_text(p_, at_);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    }

    void escape(std::vector<Node>& out) {
        const char e = peek(1);
        switch (e) {
            case 'A':
                at_ += 2;
                return out.push_back(simple(Node::Kind::TextStart));
            case 'z':
                at_ += 2;
                return out.push_back(simple(Node::Kind::TextEnd));
            case 'b':
            case 'B': {
                at_ += 2;
                Node n = simple(e == 'b' ? Node::Kind::Boundary : Node::Kind::NotBoundary);
                n.index = boundaries_++;
                return out.push_back(std::move(n));
            }
            case 'C': {
                at_ += 2;
                Atom a;
                a.kind = Atom::Kind::AnyByte;
                return out.push_back(atom_node(add_atom(std::move(a))));
            }
            case 'Q': {
                at_ += 2;
                while (at_ < p_.size() && !(peek() == '\\' && peek(1) == 'E')) {
                    const auto d = utf8::decode_at(p_, at_);
                    if (!d.valid)
                        return fail();
                    at_ += d.length;
                    literal(out, d.scalar);
                }
                if (at_ < p_.size())
                    at_ += 2;
                return;
            }
            case 'd':
            case 'D':
            case 'w':
            case 'W':
            case 's':
            case 'S':
            case 'p':
            case 'P': {
                Atom a;
                a.kind = Atom::Kind::Class;
                if (!class_item(a))
                    return fail();
                // Outside brackets the negations are the negated classes.
                if (a.minus_word || a.minus_space) {
                    a.negated = true;
                    a.items = a.minus_word ? kWordItems : kSpaceItems;
                    a.minus_word = a.minus_space = false;
                }
                a.sides = class_sides(a, std::nullopt);
                return out.push_back(atom_node(add_atom(std::move(a))));
            }
            default: {
                ++at_;
                const auto rune = escaped_rune();
                if (!rune)
                    return fail();
                return literal(out, *rune);
            }
        }
    }

    // A class escape at the reader's place (\d, \w, \pL...) added to `a`'s items; false for other escapes.
    bool class_item(Atom& a) {
        const char e = peek(1);
        std::string_view items;
        switch (e) {
            case 'd':
                items = "\\p{Nd}";
                break;
            case 'D':
                items = "\\P{Nd}";
                break;
            case 'w':
                items = kWordItems;
                break;
            case 's':
                items = kSpaceItems;
                break;
            case 'W':
                a.minus_word = true;
                break;
            case 'S':
                a.minus_space = true;
                break;
            case 'p':
            case 'P': {
                auto text = unicode_class_text();
                if (!text)
                    return false;
                item_sides_ |= unicode_sides(*text);
                a.items += *text;
                return true;
            }
            default:
                return false;
        }
        at_ += 2;
        a.items += items;
        item_sides_ |= e == 'd' || e == 'w' ? kWord : e == 's' || e == 'W' ? kNonWord : kEither;
        return true;
    }

    // What a \p or \P class holds, as far as the general categories tell.
    static Sides unicode_sides(std::string_view text) {
        std::string_view name = text.substr(2);
        if (text[1] == 'P' || name.starts_with("{^"))
            return kEither;
        if (name.starts_with('{'))
            name = name.substr(1, name.size() - 2);
        if (name.empty())
            return kEither;
        const char major = name[0];
        if (name == "Nd" || name == "Nl" || name == "Pc" ||
            ((major == 'L' || major == 'M') && name.size() <= 2))
            return kWord;
        if (((major == 'Z' || major == 'S') && name.size() <= 2) || name == "Pd" || name == "Ps" ||
            name == "Pe" || name == "Pi" || name == "Pf" || name == "Po" || name == "Cc" || name == "Co" ||
            name == "Cs")
            return kNonWord;
        return kEither;
    }

    // What a POSIX class inside brackets holds.
    static Sides posix_sides(std::string_view name) {
        for (std::string_view w : {"alpha", "alnum", "digit", "word", "upper", "lower", "xdigit"})
            if (name == w)
                return kWord;
        for (std::string_view n : {"space", "blank", "cntrl"})
            if (name == n)
                return kNonWord;
        return kEither;
    }

    // The character a class holds by itself or as a range's end, at the reader's place.
    std::optional<char32_t> class_rune() {
        if (peek() == '\\') {
            ++at_;
            return escaped_rune();
        }
        const auto d = utf8::decode_at(p_, at_);
        if (at_ >= p_.size() || !d.valid)
            return std::nullopt;
        at_ += d.length;
        return d.scalar;
    }

    Node bracket_class() {
        ++at_;
        Atom a;
        a.kind = Atom::Kind::Class;
        if (peek() == '^') {
            a.negated = true;
            ++at_;
        }
        item_sides_ = 0;
        std::vector<std::pair<char32_t, char32_t>> ranges;
        for (bool first = true;; first = false) {
            if (at_ >= p_.size()) {
                fail();
                return {};
            }
            if (peek() == ']' && !first) {
                ++at_;
                break;
            }
            if (peek() == '[' && peek(1) == ':') {
                if (const std::size_t end = p_.find(":]", at_ + 2); end != std::string_view::npos) {
                    const std::string_view name = p_.substr(at_ + 2, end - at_ - 2);
                    item_sides_ |= name.starts_with('^') ? kEither : posix_sides(name);
                    a.items += p_.substr(at_, end + 2 - at_);
                    at_ = end + 2;
                    continue;
                }
            }
            if (peek() == '\\' && std::string_view("dDwWsSpP").find(peek(1)) != std::string_view::npos &&
                peek(1) != '\0') {
                if (!class_item(a)) {
                    fail();
                    return {};
                }
                continue;
            }
            const auto lo = class_rune();
            if (!lo) {
                fail();
                return {};
            }
            char32_t hi = *lo;
            if (peek() == '-' && peek(1) != ']' && peek(1) != '\0') {
                ++at_;
                const auto end = class_rune();
                if (!end || *end < *lo) {
                    fail();
                    return {};
                }
                hi = *end;
            }
            ranges.emplace_back(*lo, hi);
            append_rune(a.items, *lo);
            if (hi != *lo) {
                a.items += '-';
                append_rune(a.items, hi);
            }
        }
        a.sides = class_sides(a, ranges);
        return atom_node(add_atom(std::move(a)));
    }

    // What a class's characters are: its ranges are looked up among the word characters' own.
    Sides class_sides(const Atom& a,
                      const std::optional<std::vector<std::pair<char32_t, char32_t>>>& ranges) {
        Sides s = item_sides_;
        item_sides_ = 0;
        if (ranges) {
            const auto& words = word_character_ranges();
            for (const auto& [lo, hi] : *ranges) {
                // The first word range that ends at `lo` or after it: the range holds word characters where
                // that one starts by `hi`, and others unless that one holds it whole.
                const auto it =
                    std::lower_bound(words.begin(), words.end(), lo,
                                     [](const auto& range, char32_t x) { return range.second < x; });
                const bool some = it != words.end() && it->first <= hi;
                const bool all = some && it->first <= lo && it->second >= hi;
                s |= (some ? kWord : 0) | (all ? 0 : kNonWord);
            }
        }
        if (a.minus_word)
            s |= kNonWord;
        if (a.minus_space)
            s |= kEither;
        if ((s & kEither) != 0 || s == (kWord | kNonWord) || s == 0)
            s = kEither;
        if (!a.negated)
            return s;
        // The complement of the word characters is the rest, and the other way round; else unknown.
        const bool only_word = a.items == kWordItems && !a.minus_word && !a.minus_space;
        const bool only_non_word = a.items.empty() && a.minus_word && !a.minus_space;
        return only_word ? kNonWord : only_non_word ? kWord : kEither;
    }

  private:
    std::string_view p_;
    std::size_t at_ = 0;
    bool fold_;
    bool failed_ = false;
    bool too_deep_ = false;
    std::string error_;
    std::size_t depth_ = 0;
    std::size_t boundaries_ = 0;
    Sides item_sides_ = 0;
    std::vector<Atom>& atoms_;
    std::shared_ptr<CharTest> word_;
};

Sides after_boundary(Sides in) {
    return static_cast<Sides>((in & ~kEdge) | ((in & kEdge) != 0 ? kEdgeAfterBoundary : 0));
}

// For each boundary, what may stand before it and after it, over every way a match can reach it. The sets
// only ever grow, so an answer is never narrower than the truth.
class BoundaryAnalysis {
  public:
    explicit BoundaryAnalysis(const std::vector<Atom>& atoms, std::size_t boundaries)
        : atoms_(atoms), before(boundaries, 0), after(boundaries, 0) {}

    void run(Node& root) {
        reset(root);
        walk<true>(root, kEdge);
        walk<false>(root, kEdge);
    }

  private:
    static void reset(Node& n) {
        n.forward.fill(0xFF);
        n.backward.fill(0xFF);
        for (auto& c : n.children)
            reset(c);
    }

    // Forward: the sides that may stand before the end of `n`, given those before its start. Backward: those
    // after its start, given those after its end.
    template <bool Forward>
    Sides walk(Node& n, Sides in) {
        if (in == 0)
            return 0;
        auto& memo = Forward ? n.forward : n.backward;
        if (memo[in] != 0xFF)
            return memo[in];
        Sides out = in;
        switch (n.kind) {
            case Node::Kind::Empty:
            case Node::Kind::Flags:
                break;
            case Node::Kind::Atom:
                out = atoms_[n.index].sides;
                break;
            case Node::Kind::Concat:
                if (Forward)
                    for (auto c = n.children.begin(); c != n.children.end(); ++c)
                        out = walk<Forward>(*c, out);
                else
                    for (auto c = n.children.rbegin(); c != n.children.rend(); ++c)
                        out = walk<Forward>(*c, out);
                break;
            case Node::Kind::Alternate:
                out = 0;
                for (auto& c : n.children)
                    out |= walk<Forward>(c, in);
                break;
            case Node::Kind::Group:
                out = walk<Forward>(n.children[0], in);
                break;
            case Node::Kind::Repeat:
                out = repeated(n, in, [this](Node& c, Sides s) { return walk<Forward>(c, s); });
                break;
            case Node::Kind::LineStart:
            case Node::Kind::TextStart:
            case Node::Kind::LineEnd:
            case Node::Kind::TextEnd: {
                // An anchor on the walk's own side holds only where nothing was read: then the line's start
                // (or end) stands beside it. One on the other side leaves the sides as they are.
                const bool starts = n.kind == Node::Kind::LineStart || n.kind == Node::Kind::TextStart;
                if (starts == Forward)
                    out = (in & (kEdges | kLineEdge)) != 0 ? kLineEdge : 0;
                break;
            }
            case Node::Kind::Boundary:
            case Node::Kind::NotBoundary:
                (Forward ? before : after)[n.index] |= in;
                out = after_boundary(in);
                break;
        }
        memo[in] = out;
        return out;
    }

    // A repetition: its body once, then again from what any earlier round left, until nothing new comes.
    template <class Step>
    static Sides repeated(Node& n, Sides in, Step step) {
        if (n.max == 0)
            return in;
        Sides rounds = step(n.children[0], in);
        if (n.max != 1) {
            for (;;) {
                const Sides next = step(n.children[0], rounds);
                if ((next | rounds) == rounds)
                    break;
                rounds |= next;
            }
        }
        return static_cast<Sides>(rounds | (n.min == 0 ? in : 0));
    }

    const std::vector<Atom>& atoms_;

  public:
    std::vector<Sides> before;
    std::vector<Sides> after;
};

// What RE2 is given for a boundary: an equivalent it can run, or nothing (the line is then checked).
std::optional<std::string> boundary_equivalent(bool negated, Sides before, Sides after) {
    if (before == 0 || after == 0)
        return std::string("(?:)");  // no match gets here
    // The line's start and end are what a non-word character is to a boundary.
    auto line_edge_as_non_word = [](Sides s) {
        return static_cast<Sides>((s & ~kLineEdge) | ((s & kLineEdge) != 0 ? kNonWord : 0));
    };
    before = line_edge_as_non_word(before);
    after = line_edge_as_non_word(after);
    if (((before | after) & (kEither | kEdgeAfterBoundary)) != 0)
        return std::nullopt;
    const bool single_before = before == kWord || before == kNonWord;
    const bool single_after = after == kWord || after == kNonWord;
    // At a match's edge the character beyond it is read along: a match may start or end one character
    // further out, which changes no line's answer.
    if (before == kEdge && single_after) {
        const bool word_before = (after == kWord) == negated;
        return word_before ? word_class() : "(?:^|" + non_word_class() + ")";
    }
    if (after == kEdge && single_before) {
        const bool word_after = (before == kWord) == negated;
        return word_after ? word_class() : "(?:" + non_word_class() + "|$)";
    }
    if (((before | after) & kEdges) != 0)
        return std::nullopt;
    bool any_true = false;
    bool any_false = false;
    for (const Sides b : {kWord, kNonWord}) {
        for (const Sides a : {kWord, kNonWord}) {
            if ((before & b) == 0 || (after & a) == 0)
                continue;
            const bool boundary = (b != a) != negated;
            any_true = any_true || boundary;
            any_false = any_false || !boundary;
        }
    }
    if (any_true && any_false)
        return std::nullopt;
    return any_true ? std::string("(?:)") : std::string(kNothing);
}

// The size of RE2's program for a character repeated, past which it is given fewer repetitions (see
// Writer::longest_count).
constexpr int kRepeatedProgram = 128 << 10;

// The one piece a piece is, through groups around it and flags beside it; none where it is several.
const Node* sole_piece(const Node& piece) {
    const Node* at = &piece;
    for (;;) {
        if (at->kind == Node::Kind::Group) {
            at = &at->children[0];
            continue;
        }
        if (at->kind != Node::Kind::Concat)
            return at;
        const Node* only = nullptr;
        for (const auto& c : at->children) {
            if (c.kind == Node::Kind::Flags || c.kind == Node::Kind::Empty)
                continue;
            if (only != nullptr)
                return nullptr;
            only = &c;
        }
        if (only == nullptr)
            return nullptr;
        at = only;
    }
}

// The atom a piece is; none where it is more than one character.
const Node* single_atom(const Node& piece) {
    const Node* one = sole_piece(piece);
    return one != nullptr && one->kind == Node::Kind::Atom ? one : nullptr;
}

// The RE2 text of the tree. `exact` becomes false where it had to say more than the pattern does.
class Writer {
  public:
    Writer(const std::vector<Atom>& atoms, const BoundaryAnalysis& analysis)
        : atoms_(atoms), analysis_(analysis) {}

    std::string write(const Node& root) {
        sole_ = sole_piece(root);
        std::string out;
        node(root, out);
        return out;
    }
    bool exact = true;

  private:
    // How many times an atom may be repeated in the expression: RE2's program for it, repeated, within a
    // bound under which its DFA's states fit its memory (\pL, some 1,200 instructions, up to about a
    // hundred times; ".", eight, thousands of times).
    int longest_count(const Atom& a) {
        std::string text;
        atom(a, text);
        RE2::Options o;
        o.set_log_errors(false);
        o.set_case_sensitive(!a.fold);
        const RE2 alone(text, o);
        return std::max(1, kRepeatedProgram / std::max(1, alone.ProgramSize()));
    }

    void node(const Node& n, std::string& out) {
        switch (n.kind) {
            case Node::Kind::Empty:
                return;
            case Node::Kind::Atom:
                return atom(atoms_[n.index], out);
            case Node::Kind::Concat:
                for (const auto& c : n.children)
                    node(c, out);
                return;
            case Node::Kind::Alternate:
                for (std::size_t i = 0; i < n.children.size(); ++i) {
                    if (i > 0)
                        out += '|';
                    node(n.children[i], out);
                }
                return;
            case Node::Kind::Repeat:
                node(n.children[0], out);
                // A character repeated many times makes RE2's lazy DFA keep states of as many positions,
                // each of its whole program, which outgrow its memory (\pL{500}), and RE2 falls back to a
                // matcher far slower. It is given fewer, and not an open end, which slows the DFA a
                // hundredfold: the whole pattern matches where they do; within more, they and then anything
                // do, which every match of the pattern does. The line is then checked.
                if (const Node* one = single_atom(n.children[0]);
                    one != nullptr && std::max(n.min, n.max) > 16 &&
                    atoms_[one->index].kind != Atom::Kind::AnyByte) {
                    if (const int most = longest_count(atoms_[one->index]); n.min > most || n.max > most) {
                        out += fmt::format("{{{}}}{}", std::min(n.min, most), &n == sole_ ? "" : ".*");
                        exact = false;
                        return;
                    }
                }
                out += n.text;
                return;
            case Node::Kind::Group:
                out += n.text;
                node(n.children[0], out);
                out += ')';
                return;
            case Node::Kind::Flags:
                out += n.text;
                return;
            case Node::Kind::LineStart:
                out += '^';
                return;
            case Node::Kind::LineEnd:
                out += '$';
                return;
            case Node::Kind::TextStart:
                out += "\\A";
                return;
            case Node::Kind::TextEnd:
                out += "\\z";
                return;
            case Node::Kind::Boundary:
            case Node::Kind::NotBoundary: {
                auto same = boundary_equivalent(n.kind == Node::Kind::NotBoundary, analysis_.before[n.index],
                                                analysis_.after[n.index]);
                exact = exact && same.has_value();
                out += same.value_or("(?:)");
                return;
            }
        }
    }

    void atom(const Atom& a, std::string& out) {
        switch (a.kind) {
            case Atom::Kind::Literal:
                return append_rune(out, a.rune);
            case Atom::Kind::Any:
                out += '.';
                return;
            case Atom::Kind::AnyByte:
                out += "\\C";
                return;
            case Atom::Kind::Class:
                break;
        }
        const bool minus = a.minus_word || a.minus_space;
        if (!minus) {
            out += fmt::format("[{}{}]", a.negated ? "^" : "", a.items);
            return;
        }
        if (!a.negated) {
            // [x\W]: the class or a non-word character.
            std::vector<std::string> parts;
            if (!a.items.empty())
                parts.push_back(fmt::format("[{}]", a.items));
            if (a.minus_word)
                parts.push_back(non_word_class());
            if (a.minus_space)
                parts.push_back(fmt::format("[^{}]", kSpaceItems));
            out += fmt::format("(?:{})", fmt::join(parts, "|"));
            return;
        }
        // [^x\W]: word characters that are not x, which RE2 cannot say; no word character is a space.
        if (a.minus_word && a.minus_space) {
            out += kNothing;
            return;
        }
        out += a.minus_word ? word_class() : fmt::format("[{}]", kSpaceItems);
        exact = exact && a.items.empty();
    }

    const std::vector<Atom>& atoms_;
    const BoundaryAnalysis& analysis_;
    const Node* sole_ = nullptr;  // the piece the whole pattern is, if one
};

// How many texts the sets of texts one of which every match holds may have: 1, 2, 4 and 8.
constexpr std::size_t kSetSizes = 4;
static_assert(NeedleSearch::kMaxNeedles == 1u << (kSetSizes - 1));
constexpr std::size_t set_size(std::size_t i) {
    return std::size_t{1} << i;
}

// The literal text of a piece: all of it when it is nothing else (`whole`), else what every match of it
// starts with, ends with, and holds somewhere; and texts one of which every match holds (`any`: the best
// known, of several ways where the piece has them, as "foo|bar" does), none where nothing is known.
struct Literals {
    bool whole = false;
    std::string text;  // whole
    std::string prefix;
    std::string suffix;
    std::string inner;
    // any[i]: at most 1 << i texts (the last NeedleSearch::kMaxNeedles), the best known of that many; a
    // choice between pieces takes a few texts of each.
    std::array<std::vector<std::string>, kSetSizes> any;
    // The piece is exactly one of these texts (a letter without case: its two forms); empty where it is not,
    // or may be more than NeedleSearch::kMaxNeedles texts.
    std::vector<std::string> forms;

    static Literals exactly(std::string t) {
        Literals l;
        l.whole = true;
        l.prefix = l.suffix = l.inner = t;
        if (!t.empty())
            l.any.fill({t});
        l.forms = {t};
        l.text = std::move(t);
        return l;
    }
};

// Each text of `a` followed by each of `b`; empty when that makes more than `most`.
std::vector<std::string> joined(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                std::size_t most = NeedleSearch::kMaxNeedles) {
    if (a.size() * b.size() > most)
        return {};
    std::vector<std::string> out;
    for (const auto& x : a)
        for (const auto& y : b)
            if (std::find(out.begin(), out.end(), x + y) == out.end())
                out.push_back(x + y);
    return out;
}

void keep_longer(std::string& best, const std::string& candidate) {
    if (candidate.size() > best.size())
        best = candidate;
}

// Of two sets of texts one of which every match holds, the one whose shortest text is the longer (such a
// set narrows the lines down the more), or the smaller one.
void keep_better(std::vector<std::string>& best, std::vector<std::string> candidate) {
    const auto shortest = [](const std::vector<std::string>& set) {
        std::size_t n = set.empty() ? 0 : std::string::npos;
        for (const auto& t : set)
            n = std::min(n, t.size());
        return n;
    };
    const std::size_t have = shortest(best);
    const std::size_t offered = shortest(candidate);
    if (offered > have || (offered == have && offered > 0 && candidate.size() < best.size()))
        best = std::move(candidate);
}

Literals literals(const Node& n, const std::vector<Atom>& atoms);

// The two that keep most on the stack, apart: a walk through groups nested a thousand deep goes through them
// at each level.
[[gnu::noinline]] Literals concat_literals(const Node& n, const std::vector<Atom>& atoms) {
    Literals out = Literals::exactly("");
    // The forms of the run of pieces that ends here, each of which is one of a few texts, for each bound on
    // how many.
    std::array<std::vector<std::string>, kSetSizes> runs;
    runs.fill({""});
    for (const auto& c : n.children) {
        const Literals l = literals(c, atoms);
        out.forms =
            out.forms.empty() || l.forms.empty() ? std::vector<std::string>() : joined(out.forms, l.forms);
        for (std::size_t i = 0; i < kSetSizes; ++i) {
            auto& run = runs[i];
            if (l.forms.empty()) {
                run = {""};
                continue;
            }
            auto longer = joined(run, l.forms, set_size(i));
            run = !longer.empty()                 ? std::move(longer)
                  : l.forms.size() <= set_size(i) ? l.forms
                                                  : std::vector<std::string>{""};
            if (std::none_of(run.begin(), run.end(), [](const std::string& t) { return t.empty(); }))
                keep_better(out.any[i], run);
        }
        if (l.whole) {
            out.text += l.text;
            out.suffix += l.text;
            if (out.whole)
                out.prefix = out.text;
            keep_longer(out.inner, out.suffix);
            continue;
        }
        if (out.whole)
            out.prefix = out.text + l.prefix;
        keep_longer(out.inner, out.suffix + l.prefix);
        keep_longer(out.inner, l.inner);
        for (std::size_t i = 0; i < kSetSizes; ++i)
            keep_better(out.any[i], l.any[i]);
        out.suffix = l.suffix;
        out.whole = false;
        out.text.clear();
    }
    for (auto& set : out.any) {
        if (out.whole)
            set.clear();
        if (!out.inner.empty())
            keep_better(set, {out.inner});
    }
    return out;
}

[[gnu::noinline]] Literals alternate_literals(const Node& n, const std::vector<Atom>& atoms) {
    // Each way holds one of its own texts: of a few of them each, where the ways are many.
    std::array<std::vector<std::string>, kSetSizes> unions;
    std::array<bool, kSetSizes> known;
    known.fill(true);
    for (const auto& c : n.children) {
        const Literals l = literals(c, atoms);
        for (std::size_t i = 0; i < kSetSizes; ++i) {
            known[i] = known[i] && !l.any[i].empty();
            for (const auto& t : l.any[i])
                if (known[i] && std::find(unions[i].begin(), unions[i].end(), t) == unions[i].end())
                    unions[i].push_back(t);
        }
    }
    Literals out;
    for (std::size_t i = 0; i < kSetSizes; ++i)
        for (std::size_t j = 0; j < kSetSizes; ++j)
            if (known[j] && unions[j].size() <= set_size(i))
                keep_better(out.any[i], unions[j]);
    return out;
}

Literals literals(const Node& piece, const std::vector<Atom>& atoms) {
    // A group, and a concatenation of one piece, holds what its piece holds.
    const Node* at = &piece;
    while (at->kind == Node::Kind::Group || (at->kind == Node::Kind::Concat && at->children.size() == 1))
        at = &at->children[0];
    const Node& n = *at;
    switch (n.kind) {
        case Node::Kind::Atom: {
            const Atom& a = atoms[n.index];
            if (a.kind == Atom::Kind::Literal && a.fold) {
                // A letter without case is one of its forms, beyond ASCII as in it, as RE2 reads them.
                Literals l;
                if (folds_within_ascii(a.rune)) {
                    l.forms = {std::string(1, static_cast<char>(std::tolower(static_cast<int>(a.rune)))),
                               std::string(1, static_cast<char>(std::toupper(static_cast<int>(a.rune))))};
                } else {
                    std::string one;
                    append_rune(one, a.rune);
                    const RE2 folded("(?i)" + one);
                    for (const char32_t form : utf8::simple_case_forms(a.rune)) {
                        std::string text;
                        utf8::append(text, form);
                        if (RE2::FullMatch(text, folded))
                            l.forms.push_back(std::move(text));
                    }
                    if (l.forms.empty() || l.forms.size() > NeedleSearch::kMaxNeedles)
                        return {};
                }
                for (std::size_t i = 0; i < kSetSizes; ++i)
                    if (l.forms.size() <= set_size(i))
                        l.any[i] = l.forms;
                return l;
            }
            if (a.kind != Atom::Kind::Literal || a.fold)
                return {};
            std::string t;
            utf8::append(t, a.rune);
            return Literals::exactly(std::move(t));
        }
        case Node::Kind::Concat:
            return concat_literals(n, atoms);
        case Node::Kind::Group:
            return literals(n.children[0], atoms);
        case Node::Kind::Repeat: {
            if (n.min == 0)
                return {};
            Literals l = literals(n.children[0], atoms);
            l.whole = l.whole && n.min == 1 && n.max == 1;
            if (n.min != 1 || n.max != 1)
                l.forms.clear();
            return l;
        }
        case Node::Kind::Empty:
        case Node::Kind::Flags:
        case Node::Kind::LineStart:
        case Node::Kind::LineEnd:
        case Node::Kind::TextStart:
        case Node::Kind::TextEnd:
        case Node::Kind::Boundary:
        case Node::Kind::NotBoundary:
            return Literals::exactly("");
        case Node::Kind::Alternate:
            return alternate_literals(n, atoms);
    }
    return {};
}

// Whether the tree is only literal characters compared exactly (no anchor, no boundary).
bool only_literals(const Node& n, const std::vector<Atom>& atoms) {
    if (n.kind == Node::Kind::Atom)
        return atoms[n.index].kind == Atom::Kind::Literal && !atoms[n.index].fold;
    if (n.kind != Node::Kind::Concat)
        return false;
    for (const auto& c : n.children)
        if (!only_literals(c, atoms))
            return false;
    return !n.children.empty();
}

// The texts of a pattern that is nothing but a choice of plain texts ("foo|bar"), where it is one.
std::vector<std::string> choice_of_texts(const Node& root, const std::vector<Atom>& atoms) {
    const Node* n = &root;
    while (n->kind == Node::Kind::Group || (n->kind == Node::Kind::Concat && n->children.size() == 1))
        n = &n->children[0];
    if (n->kind != Node::Kind::Alternate)
        return {};
    std::vector<std::string> out;
    for (const auto& c : n->children) {
        if (!only_literals(c, atoms))
            return {};
        std::string t = literals(c, atoms).text;
        if (std::find(out.begin(), out.end(), t) == out.end())
            out.push_back(std::move(t));
    }
    if (out.size() > NeedleSearch::kMaxNeedles)
        return {};
    return out;
}

// Anchors at the very start or end of the subject, multi-line mode turned off inline (a line anchor could
// become a text anchor) and \C (which may take a line feed) would read differently over a whole text.
bool reads_the_same_over_whole_text(std::string_view written, const std::vector<Atom>& atoms) {
    if (written.find("\\A") != std::string_view::npos || written.find("\\z") != std::string_view::npos)
        return false;
    if (std::any_of(atoms.begin(), atoms.end(), [](const Atom& a) { return a.kind == Atom::Kind::AnyByte; }))
        return false;
    for (std::size_t at = written.find("(?"); at != std::string_view::npos; at = written.find("(?", at + 2)) {
        const std::size_t end = written.find_first_not_of("imsU-", at + 2);
        const std::string_view flags =
            written.substr(at + 2, end == std::string_view::npos ? end : end - at - 2);
        if (const std::size_t off = flags.find('-');
            off != std::string_view::npos && flags.find('m', off) != std::string_view::npos)
            return false;
    }
    return true;
}

}  // namespace

// A Thompson matcher over the tree, for the lines RE2 found where it could not be exact: it steps all ways
// through the pattern at once, so a line costs its length times the pattern's size at most.
class LineMatcher {
  public:
    static tolm::base::Result<std::unique_ptr<LineMatcher>, std::string> build(
        const Node& root, const std::vector<Atom>& atoms, std::shared_ptr<CharTest> word) {
        auto m = std::unique_ptr<LineMatcher>(new LineMatcher());
        // One test, and one table, for atoms that stand for the same characters, and for the word and space
        // characters the boundaries and \W and \S ask about.
        std::map<std::pair<std::string, bool>, std::shared_ptr<CharTest>> shared;
        shared[{word_class(), false}] = word;
        const auto test_of = [&](std::string expression, bool fold) {
            auto& t = shared[{expression, fold}];
            if (!t)
                t = std::make_shared<CharTest>(expression, fold);
            return t;
        };
        for (const Atom& a : atoms) {
            if (a.kind == Atom::Kind::AnyByte)
                return tolm::base::err(std::string(
                    "Grep cannot tell where \\C ends in a pattern whose word boundaries or classes it checks "
                    "itself; leave out \\C"));
            m->tests_.push_back(AtomTest::of(a, test_of));
        }
        m->word_ = std::move(word);
        m->space_ = test_of(fmt::format("[{}]", kSpaceItems), false);
        if (!m->compile(root))
            return tolm::base::err(std::string(
                "the pattern is too large for Grep to check its word boundaries (\\b, \\B) and classes line "
                "by line; use fewer repetitions"));
        m->program_.push_back({Op::Match});
        m->now_.reset(m->program_.size());
        m->next_.reset(m->program_.size());
        // A pattern that is one character repeated matches where a run of it is long enough.
        if (const Node* repeat = sole_piece(root); repeat != nullptr && repeat->kind == Node::Kind::Repeat) {
            if (const Node* one = single_atom(repeat->children[0]); one != nullptr && repeat->min > 0) {
                m->run_atom_ = one->index;
                m->run_min_ = static_cast<std::size_t>(repeat->min);
            }
        }
        return m;
    }

    // Whether a match starts at byte `from` of `line` or after it; false once `cancel` fires, which it looks
    // at every so many characters.
    bool matches(std::string_view line, std::size_t from, const tolm::base::CancellationToken& cancel) const {
        if (run_min_ > 0)
            return has_run(line, from);
        runes_.clear();
        std::size_t first = 0;  // the rune at `from`
        for (std::size_t i = 0; i < line.size();) {
            if (i < from)
                ++first;
            const auto d = utf8::decode_at(line, i);
            runes_.push_back(d.valid ? d.scalar : kNotUtf8);
            i += d.length;
        }
        const std::size_t n = runes_.size();
        now_.clear();
        for (std::size_t at = first;; ++at) {
            if (follow(now_, 0, at))
                return true;
            if (at == n || (at % kRunesPerCancelCheck == kRunesPerCancelCheck - 1 && cancel.is_cancelled()))
                return false;
            const char32_t c = runes_[at];
            next_.clear();
            for (const std::uint32_t pc : now_.items) {
                const Inst& in = program_[pc];
                if (in.op == Op::Test && tests_[in.x].matches(c, *word_, *space_) &&
                    follow(next_, pc + 1, at + 1))
                    return true;
            }
            std::swap(now_, next_);
        }
    }

  private:
    enum class Op : std::uint8_t { Test, Split, Jump, Assert, Match };
    struct Inst {
        Op op = Op::Match;
        std::uint32_t x = 0;  // Test: the atom; Split, Jump: a target; Assert: the node kind
        std::uint32_t y = 0;  // Split: the other target
    };

    struct AtomTest {
        Atom::Kind kind = Atom::Kind::Any;
        char32_t rune = 0;
        bool negated = false;
        bool minus_word = false;
        bool minus_space = false;
        std::shared_ptr<CharTest> test;  // a literal without case, or a class's items

        template <class TestOf>
        static AtomTest of(const Atom& a, const TestOf& test_of) {
            AtomTest t;
            t.kind = a.kind;
            t.rune = a.rune;
            if (a.kind == Atom::Kind::Literal && a.fold) {
                std::string one;
                append_rune(one, a.rune);
                t.test = test_of(std::move(one), true);
            } else if (a.kind == Atom::Kind::Class) {
                t.negated = a.negated;
                t.minus_word = a.minus_word;
                t.minus_space = a.minus_space;
                if (!a.items.empty())
                    t.test = test_of(fmt::format("[{}]", a.items), a.fold);
            }
            return t;
        }
        bool matches(char32_t c, const CharTest& word, const CharTest& space) const {
            if (c == kNotUtf8)
                return false;
            switch (kind) {
                case Atom::Kind::Any:
                    return c != '\n';
                case Atom::Kind::AnyByte:
                    return false;
                case Atom::Kind::Literal:
                    return test ? (*test)(c) : c == rune;
                case Atom::Kind::Class:
                    break;
            }
            const bool in = (test && (*test)(c)) || (minus_word && !word(c)) || (minus_space && !space(c));
            return in != negated;
        }
    };

    // A set of program positions without repeats, in the order added.
    struct Threads {
        std::vector<std::uint32_t> items;
        std::vector<std::uint32_t> mark;
        std::uint32_t generation = 1;
        void reset(std::size_t size) {
            mark.assign(size, 0);
            items.clear();
            generation = 1;
        }
        void clear() {
            items.clear();
            if (++generation == 0) {
                std::fill(mark.begin(), mark.end(), 0);
                generation = 1;
            }
        }
        bool add(std::uint32_t pc) {
            if (mark[pc] == generation)
                return false;
            mark[pc] = generation;
            items.push_back(pc);
            return true;
        }
    };

    LineMatcher() = default;

    // Whether `run_min_` characters in a row, from byte `from` on, are each the run's atom.
    bool has_run(std::string_view line, std::size_t from) const {
        const AtomTest& test = tests_[run_atom_];
        std::size_t run = 0;
        for (std::size_t i = from; i < line.size();) {
            const auto d = utf8::decode_at(line, i);
            i += d.length;
            if (d.valid && test.matches(d.scalar, *word_, *space_)) {
                if (++run >= run_min_)
                    return true;
            } else {
                run = 0;
            }
        }
        return false;
    }

    // What bytes that are not UTF-8 read as: no character, so nothing matches them, and a boundary sees
    // a character that is not a word character.
    static constexpr char32_t kNotUtf8 = 0x110000;
    static constexpr std::size_t kMaxProgram = 1u << 17;
    static constexpr std::size_t kRunesPerCancelCheck = 1u << 12;

    bool compile(const Node& n) {
        if (program_.size() > kMaxProgram)
            return false;
        switch (n.kind) {
            case Node::Kind::Empty:
            case Node::Kind::Flags:
                return true;
            case Node::Kind::Atom:
                program_.push_back({Op::Test, static_cast<std::uint32_t>(n.index)});
                return true;
            case Node::Kind::Concat:
                for (const auto& c : n.children)
                    if (!compile(c))
                        return false;
                return true;
            case Node::Kind::Group:
                return compile(n.children[0]);
            case Node::Kind::Alternate: {
                std::vector<std::size_t> jumps;
                for (std::size_t i = 0; i < n.children.size(); ++i) {
                    std::size_t split = 0;
                    if (i + 1 < n.children.size()) {
                        split = program_.size();
                        program_.push_back({Op::Split});
                        program_[split].x = static_cast<std::uint32_t>(program_.size());
                    }
                    if (!compile(n.children[i]))
                        return false;
                    if (i + 1 < n.children.size()) {
                        jumps.push_back(program_.size());
                        program_.push_back({Op::Jump});
                        program_[split].y = static_cast<std::uint32_t>(program_.size());
                    }
                }
                for (const std::size_t j : jumps)
                    program_[j].x = static_cast<std::uint32_t>(program_.size());
                return true;
            }
            case Node::Kind::Repeat: {
                for (int i = 0; i < n.min; ++i)
                    if (!compile(n.children[0]))
                        return false;
                if (n.max < 0) {
                    const std::size_t loop = program_.size();
                    program_.push_back({Op::Split, static_cast<std::uint32_t>(loop + 1)});
                    if (!compile(n.children[0]))
                        return false;
                    program_.push_back({Op::Jump, static_cast<std::uint32_t>(loop)});
                    program_[loop].y = static_cast<std::uint32_t>(program_.size());
                    return true;
                }
                std::vector<std::size_t> splits;
                for (int i = n.min; i < n.max; ++i) {
                    splits.push_back(program_.size());
                    program_.push_back({Op::Split, static_cast<std::uint32_t>(program_.size() + 1)});
                    if (!compile(n.children[0]))
                        return false;
                }
                for (const std::size_t s : splits)
                    program_[s].y = static_cast<std::uint32_t>(program_.size());
                return true;
            }
            case Node::Kind::LineStart:
            case Node::Kind::LineEnd:
            case Node::Kind::TextStart:
            case Node::Kind::TextEnd:
            case Node::Kind::Boundary:
            case Node::Kind::NotBoundary:
                program_.push_back({Op::Assert, static_cast<std::uint32_t>(n.kind)});
                return true;
        }
        return false;
    }

    bool holds(Node::Kind kind, std::size_t at) const {
        const std::size_t n = runes_.size();
        switch (kind) {
            case Node::Kind::LineStart:
            case Node::Kind::TextStart:
                return at == 0;
            case Node::Kind::LineEnd:
            case Node::Kind::TextEnd:
                return at == n;
            case Node::Kind::Boundary:
            case Node::Kind::NotBoundary: {
                const bool word_before = at > 0 && runes_[at - 1] != kNotUtf8 && (*word_)(runes_[at - 1]);
                const bool word_after = at < n && runes_[at] != kNotUtf8 && (*word_)(runes_[at]);
                return (word_before != word_after) == (kind == Node::Kind::Boundary);
            }
            default:
                return false;
        }
    }

    // Adds the threads reachable from `pc` without reading, at rune index `at`; true once one matches.
    bool follow(Threads& into, std::uint32_t pc, std::size_t at) const {
        stack_.clear();
        stack_.push_back(pc);
        while (!stack_.empty()) {
            const std::uint32_t p = stack_.back();
            stack_.pop_back();
            if (!into.add(p))
                continue;
            const Inst& in = program_[p];
            switch (in.op) {
                case Op::Match:
                    return true;
                case Op::Test:
                    break;
                case Op::Jump:
                    stack_.push_back(in.x);
                    break;
                case Op::Split:
                    stack_.push_back(in.y);
                    stack_.push_back(in.x);
                    break;
                case Op::Assert:
                    if (holds(static_cast<Node::Kind>(in.x), at))
                        stack_.push_back(p + 1);
                    break;
            }
        }
        return false;
    }

    std::vector<Inst> program_;
    std::vector<AtomTest> tests_;
    std::size_t run_atom_ = 0;
    std::size_t run_min_ = 0;  // above 0: the pattern is that atom repeated at least so many times
    std::shared_ptr<CharTest> word_;
    std::shared_ptr<CharTest> space_;
    mutable std::vector<char32_t> runes_;
    mutable std::vector<std::uint32_t> stack_;
    mutable Threads now_;
    mutable Threads next_;
};

GrepPattern::GrepPattern() = default;
GrepPattern::~GrepPattern() = default;

tolm::base::Result<std::unique_ptr<GrepPattern>, std::string> GrepPattern::compile(std::string_view given,
                                                                                   Settings settings) {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(!settings.case_insensitive);
    options.set_dot_nl(settings.dot_matches_newline);
    options.set_max_mem(kExpressionMemory);
    const auto settled = grep_syntax::settle_ripgrep_points(given);
    if (!settled)
        return tolm::base::err(settled.error());
    // RE2 would read ripgrep's nested classes and class operators as other classes.
    const auto rewritten = write_out_class_sets(*settled, settings.case_insensitive);
    if (!rewritten)
        return tolm::base::err(rewritten.error());
    const std::string_view pattern = *rewritten;
    // Whether it is a pattern at all is RE2's to say, in its own words. Only RE2's reading is asked for here:
    // without memory for a program it stops before compiling one (the expression below is compiled), and
    // says the pattern is too large only once it has read it whole.
    RE2::Options reading = options;
    reading.set_max_mem(1);
    if (const re2::RE2 written(pattern, reading);
        !written.ok() && written.error_code() != RE2::ErrorPatternTooLarge)
        return tolm::base::err(written.error());

    std::vector<Atom> atoms;
    Reader reader(pattern, settings.case_insensitive, atoms);
    auto root = reader.read();
    if (!root && reader.too_deep())
        return tolm::base::err(fmt::format("groups nest more than {} deep", Reader::kMaxDepth));
    if (!root && !reader.error().empty())
        return tolm::base::err(reader.error());
    if (!root)
        return tolm::base::err(std::string("Grep could not read this pattern the way RE2 reads it"));
    if (reader.boundaries() > 0)
        reader.settle_sides();
    BoundaryAnalysis analysis(atoms, reader.boundaries());
    analysis.run(*root);
    Writer writer(atoms, analysis);
    const std::string text = writer.write(*root);

    auto out = std::unique_ptr<GrepPattern>(new GrepPattern());
    // One expression for single lines and for texts of many: in a line, which holds no line feed, the
    // line anchors and the line feeds left out change nothing.
    RE2::Options lines = options;
    lines.set_never_nl(true);
    out->expression_ = std::make_unique<re2::RE2>("(?m)" + text, lines);
    if (!out->expression_->ok())
        return tolm::base::err(out->expression_->error());
    out->whole_text_ = reads_the_same_over_whole_text(text, atoms);
    if (!writer.exact) {
        auto checker = LineMatcher::build(*root, atoms, reader.word_test());
        if (!checker)
            return tolm::base::err(std::move(checker).error());
        out->checker_ = std::move(*checker);
    }
    const Literals l = literals(*root, atoms);
    out->required_ = l.whole ? l.text : l.inner;
    out->required_alternatives_ = l.any.back();
    if (only_literals(*root, atoms))
        out->literal_ = l.text;
    out->literal_alternatives_ = choice_of_texts(*root, atoms);
    return out;
}

namespace {

// The lead byte of a sequence RE2 reads as one character though it is not UTF-8: the three- and four-byte
// forms whose second byte lies outside the narrower range their lead byte allows (an overlong form, a
// surrogate, a value above U+10FFFF). Elsewhere RE2 matches no byte that is not UTF-8.
bool misread_at(const unsigned char* s, std::size_t left) {
    if (left < 2)
        return false;
    const unsigned second = s[1];
    switch (s[0]) {
        case 0xE0:
            return second >= 0x80 && second < 0xA0;
        case 0xED:
            return second >= 0xA0 && second < 0xC0;
        case 0xF0:
            return second >= 0x80 && second < 0x90;
        case 0xF4:
            return second >= 0x90 && second < 0xC0;
        default:
            return false;
    }
}

}  // namespace

bool GrepPattern::misread(std::string_view line) {
    const auto* s = reinterpret_cast<const unsigned char*>(line.data());
    for (std::size_t i = 0; i < line.size(); ++i)
        if (s[i] >= 0xE0 && misread_at(s + i, line.size() - i))
            return true;
    return false;
}

bool GrepPattern::matches_line(std::string_view line, const tolm::base::CancellationToken* cancel) const {
    // Such bytes only ever make RE2 find more: a line it finds nothing in has no match, and only a line it
    // finds something in is looked at for them.
    if (!matches_utf8_line(line, cancel))
        return false;
    if (!misread(line))
        return true;
    // Each such lead byte made one that starts nothing: the bytes after it then match nothing either.
    std::string masked(line);
    auto* s = reinterpret_cast<unsigned char*>(masked.data());
    for (std::size_t i = 0; i < masked.size(); ++i)
        if (s[i] >= 0xE0 && misread_at(s + i, masked.size() - i))
            s[i] = 0xFF;
    return matches_utf8_line(masked, cancel);
}

bool GrepPattern::matches_utf8_line(std::string_view line,
                                    const tolm::base::CancellationToken* cancel) const {
    if (checker_ == nullptr)
        return RE2::PartialMatch(line, *expression_);
    // No match of the pattern starts before the first of the expression, which says more.
    re2::StringPiece found;
    if (!expression_->Match(line, 0, line.size(), RE2::UNANCHORED, &found, 1))
        return false;
    return checker_->matches(
        line, found.data() == nullptr ? 0 : static_cast<std::size_t>(found.data() - line.data()),
        cancel != nullptr ? *cancel : tolm::base::CancellationToken::none());
}

}  // namespace ostrel::tools
