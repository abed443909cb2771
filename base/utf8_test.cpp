#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace tolm::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidationAndLossyDecoding) {
    struct Case {
        std::string in;
        std::string lossy;
    };
    const Case cases[] = {
        {"", ""},
        {"ascii", "ascii"},
        {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                  // U+10FFFF
        {"\xDF\xBF\xEC\xBF\xBF\xEE\x80\x80", "\xDF\xBF\xEC\xBF\xBF\xEE\x80\x80"},  // ends of common forms
        {"\xC2", kFffd},
        {"\xC2x\xEC\x80", kFffd + "x" + kFffd},
        {"\xEF\xBF\xBF", "\xEF\xBF\xBF"},  // noncharacters are valid
        {"\x80", kFffd},                   // lone continuation
        {"\xC0\x80", kFffd + kFffd},       // overlong NUL: two bad bytes
        {"\xC1\xBF", kFffd + kFffd},
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},  // overlong three-byte form
        {"\xF0\x80\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate D800
        {"\xED\xBF\xBF", kFffd + kFffd + kFffd},
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
        {"\xF5\x80", kFffd + kFffd},
        {"\xE2\x82", kFffd},  // truncated at the end: one
        {"\xF0\x9F\x98", kFffd},
        {"\xE2\x82x", kFffd + "x"},
        {"\xF0\x9F\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
        // The Unicode example of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.lossy) << c.in;
        // One character per maximal invalid subpart.
        EXPECT_EQ(utf8::count(c.in), utf8::count(c.lossy)) << c.in;
    }
    EXPECT_EQ(utf8::valid_up_to("ab\xC3"), 2u);
    // The first bad byte is found wherever it falls in or after a run of ASCII words.
    for (std::size_t at = 0; at < 40; ++at) {
        std::string text(40, 'a');
        text.insert(at, "\xE4\xBD");  // a cut-short three-byte character
        EXPECT_EQ(utf8::valid_up_to(text), at) << at;
        text.insert(at, "\xE4\xBD\xA0");
        EXPECT_EQ(utf8::valid_up_to(text), at + 3) << at;
    }
}

// Callers whose stored texts were repaired or counted one bad byte at a time ask for that rule.
TEST(Utf8, PerByteRuleForInvalidBytes) {
    struct Case {
        std::string in;
        std::size_t per_byte;  // characters (and U+FFFD) under the per-byte rule
    };
    const Case cases[] = {
        {"\xE2\x82", 2}, {"\xF0\x9F\x98", 3}, {"\xE2\x82x", 3}, {"\xC0\xAF", 2}, {"a\xC3\xA9", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::count(c.in, BadUtf8::PerByte), c.per_byte);
        const std::string repaired = utf8::lossy(c.in, BadUtf8::PerByte);
        EXPECT_TRUE(utf8::is_valid(repaired));
        EXPECT_EQ(utf8::count(repaired), c.per_byte);
    }
    EXPECT_EQ(utf8::lossy("\xE2\x82x", BadUtf8::PerByte), kFffd + kFffd + "x");
    EXPECT_EQ(utf8::truncate("\xE2\x82xy", 3, BadUtf8::PerByte), "\xE2\x82x");
    EXPECT_EQ(utf8::truncate("\xE2\x82xy", 2), "\xE2\x82x");
}

TEST(Utf8, DecodeAndAppend) {
    auto d = utf8::decode_at("x\xF0\x9F\x98\x80", 1);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.scalar, U'\U0001F600');
    EXPECT_EQ(d.length, 4u);
    std::string out;
    for (char32_t c : {U'a', U'\u00E9', U'\u4E2D', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
        utf8::append(out, c);
    }
    EXPECT_EQ(out, "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" + kFffd + kFffd);
}

TEST(Utf8, CountAndCutByCharacters) {
    const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
    EXPECT_EQ(utf8::count(s), 5u);
    EXPECT_EQ(utf8::truncate(s, 0), "");
    EXPECT_EQ(utf8::truncate(s, 3), "a\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(utf8::truncate(s, 99), s);
    EXPECT_EQ(utf8::slice(s, 2, 2), "\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8::slice(s, 9, 2), "");
    EXPECT_EQ(utf8::byte_offset(s, 3), 6u);
    EXPECT_EQ(utf8::byte_offset(s, 9), s.size());
    // Byte cuts never land inside a character.
    EXPECT_FALSE(utf8::is_char_boundary(s, 2));
    EXPECT_TRUE(utf8::is_char_boundary(s, 3));
    EXPECT_EQ(utf8::floor_char_boundary(s, 8), 6u);
    EXPECT_EQ(utf8::ceil_char_boundary(s, 7), 10u);
    EXPECT_EQ(utf8::truncate_bytes(s, 9), "a\xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(utf8::truncate_bytes(s, 100), s);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    const std::string ws =
        " \t\n\v\f\r\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
        "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    EXPECT_EQ(utf8::trim(ws + "a b" + ws), "a b");
    EXPECT_EQ(utf8::trim_start(ws + "a "), "a ");
    EXPECT_EQ(utf8::trim_end(" a" + ws), " a");
    EXPECT_EQ(utf8::trim(ws), "");
    // Zero-width space and BOM are not White_Space.
    EXPECT_EQ(utf8::trim("\xE2\x80\x8B"
                         "a\xEF\xBB\xBF"),
              "\xE2\x80\x8B"
              "a\xEF\xBB\xBF");
    // A broken tail stays.
    EXPECT_EQ(utf8::trim_end("a \x80"), "a \x80");
    EXPECT_EQ(utf8::trim_end("a\xC2"), "a\xC2");
}

TEST(Utf8, SplitsAtRunsOfWhiteSpace) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(utf8::split_whitespace("  default \t 192.0.2.1\xE3\x80\x80UGSc  en0\n"),
              (V{"default", "192.0.2.1", "UGSc", "en0"}));
    EXPECT_EQ(utf8::split_whitespace(" \t "), V{});
    EXPECT_EQ(utf8::split_whitespace("\xFF"
                                     "a b"),
              (V{"\xFF"
                 "a",
                 "b"}));
    EXPECT_EQ(utf8::whitespace_at("a\xC2\xA0", 1), 2u);
    EXPECT_EQ(utf8::whitespace_at("a", 0), 0u);
}

TEST(Utf8, LettersAndNumbersInTheUnicodeSense) {
    for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u4E2D', U'\u0663', U'\u216B', U'\u00B2'})
        EXPECT_TRUE(utf8::is_unicode_alphanumeric(c)) << static_cast<std::uint32_t>(c);
    for (char32_t c : {U'-', U'.', U'_', U' ', U'\u3000', U'\uFF0C', U'*'})
        EXPECT_FALSE(utf8::is_unicode_alphanumeric(c)) << static_cast<std::uint32_t>(c);
}

TEST(Utf8, AsciiCase) {
    EXPECT_EQ(utf8::to_ascii_lower("AbC-\xC3\x89"), "abc-\xC3\x89");
    EXPECT_EQ(utf8::to_ascii_upper("aBc-\xC3\xA9"), "ABC-\xC3\xA9");
    EXPECT_TRUE(utf8::equals_ignore_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(utf8::equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
    EXPECT_TRUE(utf8::starts_with_ignore_ascii_case("SS://abc", "ss://"));
    EXPECT_FALSE(utf8::starts_with_ignore_ascii_case("ss", "ss://"));
    // Only what can take part in an ASCII match changes: the Kelvin sign becomes k, the dotted capital I an i
    // with its combining dot; "É" keeps its bytes.
    EXPECT_EQ(utf8::lower_for_match("KILL \u212AEY \u0130X \xC3\x89"), "kill key i\u0307x \xC3\x89");
}

}  // namespace
}  // namespace tolm::base

namespace tolm::base::utf8 {
namespace {

TEST(Utf8StreamValidatorTest, CharactersMayStraddlePieces) {
    const std::string text = "a中\xF0\x9F\x98\x80z";
    for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
        for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
            StreamValidator v;
            EXPECT_TRUE(v.feed(text.substr(0, cut1)));
            EXPECT_TRUE(v.feed(text.substr(cut1, cut2 - cut1)));
            EXPECT_TRUE(v.feed(text.substr(cut2)));
            EXPECT_TRUE(v.finish()) << cut1 << " " << cut2;
        }
    }
    StreamValidator cut;
    EXPECT_TRUE(cut.feed("ab\xE4\xB8"));
    EXPECT_FALSE(cut.finish());
    for (std::string bad : {"\xC0\x80", "\xE4\x41", "\xED\xA0\x80", "\xFF", "\xE4\xB8\xAD\x80"}) {
        StreamValidator v;
        bool ok = true;
        for (char c : bad)
            ok = v.feed(std::string_view(&c, 1)) && ok;
        EXPECT_FALSE(ok && v.finish()) << bad;
    }
    StreamValidator again;
    again.feed("\xFF");
    again.reset();
    EXPECT_TRUE(again.feed("ok"));
    EXPECT_TRUE(again.finish());
}

// The forms one with a character under simple case folding, whichever of them is asked about: beyond ASCII,
// into ASCII (the Kelvin sign), none for a character without case, and no full folding ("ß" is not "ss").
TEST(Utf8CaseTest, SimpleCaseFormsAreTheWholeSetFromAnyOfThem) {
    using Set = std::set<char32_t>;
    const std::vector<Set> sets = {
        {U'σ', U'Σ', U'ς'}, {U'k', U'K', 0x212A}, {U'ß', 0x1E9E}, {U'ǆ', U'ǅ', U'Ǆ'}, {U'中'}, {U'1'}};
    for (const Set& set : sets) {
        for (const char32_t c : set) {
            const auto forms = simple_case_forms(c);
            EXPECT_EQ(Set(forms.begin(), forms.end()), set) << static_cast<std::uint32_t>(c);
            EXPECT_EQ(forms.size(), set.size());
        }
    }
}

}  // namespace
}  // namespace tolm::base::utf8
