/*
 * Checks the base64 functions against fixed texts: encoding and decoding in both directions, the
 * exact error for each kind of refused text, and the lenient and trimming forms. The first two
 * tests are mainly tables of cases run through a loop, so a new case is usually one more row.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace tolm::base {
namespace {

using base64::Alphabet;
using base64::Padding;

TEST(Base64, EncodesTheStandardVectors) {
    struct Case {
        std::string in, padded, unpadded;
    };
    // Input lengths 0 to 6 bring up each remainder modulo 3 at least twice, with and without a
    // full group before it.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64::encode(c.in), c.padded);
        EXPECT_EQ(base64::encode(c.in, Alphabet::Standard, false), c.unpadded);
        // The size formula is held against the expected literals, not against the encoder's
        // output, so an error common to both would still show.
        EXPECT_EQ(base64::encoded_size(c.in.size()), c.padded.size());
        EXPECT_EQ(base64::encoded_size(c.in.size(), false), c.unpadded.size());
        EXPECT_EQ(base64::decode(c.padded).value(), c.in);
        EXPECT_EQ(base64::decode(c.unpadded, Alphabet::Standard, Padding::Forbidden).value(), c.in);
    }
    // These 24 bits split into 62, 63, 62, 63, the two values on which the alphabets differ.
    const std::string high("\xFB\xFF\xBF", 3);
    EXPECT_EQ(base64::encode(high), "+/+/");
    EXPECT_EQ(base64::encode(high, Alphabet::UrlSafe), "-_-_");
    EXPECT_EQ(base64::decode("-_-_", Alphabet::UrlSafe).value(), high);
    // The leading zero byte shows that the length comes from the span and not from a terminator.
    const std::uint8_t bytes[] = {0, 1, 2, 255};
    EXPECT_EQ(base64::encode(std::span<const std::uint8_t>(bytes)), "AAEC/w==");
    EXPECT_EQ(base64::decode_bytes("AAEC/w==").value(), (std::vector<std::uint8_t>{0, 1, 2, 255}));
}

TEST(Base64, StrictDecodingRefusals) {
    using Kind = base64::Error::Kind;
    struct Case {
        std::string text;
        Alphabet alphabet;
        Padding padding;
        Kind kind;
        std::string message;
    };
    // Some rows turn on one detail. "Zm9v====" has a length divisible by 4, yet its data is
    // complete and allows no "=" at all. "Zg===" has three where two are due. "Zm9vY" leaves a
    // single character, which fails on length before padding is considered.
    const Case cases[] = {
        {"Zm9v YmFy", Alphabet::Standard, Padding::Required, Kind::InvalidByte,
         "Invalid symbol 32, offset 4."},
        {"Zm9v\n", Alphabet::Standard, Padding::Required, Kind::InvalidByte, "Invalid symbol 10, offset 4."},
        {"Zm=v", Alphabet::Standard, Padding::Required, Kind::InvalidByte, "Invalid symbol 61, offset 2."},
        {"-_-_", Alphabet::Standard, Padding::Required, Kind::InvalidByte, "Invalid symbol 45, offset 0."},
        {"+/+/", Alphabet::UrlSafe, Padding::Required, Kind::InvalidByte, "Invalid symbol 43, offset 0."},
        {"Zm9vY", Alphabet::Standard, Padding::Optional, Kind::InvalidLength, "Invalid input length."},
        {"Zg", Alphabet::Standard, Padding::Required, Kind::InvalidPadding, "Invalid padding"},
        {"Zg=", Alphabet::Standard, Padding::Required, Kind::InvalidPadding, "Invalid padding"},
        {"Zg===", Alphabet::Standard, Padding::Required, Kind::InvalidPadding, "Invalid padding"},
        {"Zm9v====", Alphabet::Standard, Padding::Optional, Kind::InvalidPadding, "Invalid padding"},
        {"Zg==", Alphabet::Standard, Padding::Forbidden, Kind::InvalidPadding, "Invalid padding"},
        // Non-zero bits after the last byte: only one text per byte string.
        {"Zh==", Alphabet::Standard, Padding::Required, Kind::InvalidLastSymbol,
         "Invalid last symbol 104, offset 1."},
        {"Zm9=", Alphabet::Standard, Padding::Required, Kind::InvalidLastSymbol,
         "Invalid last symbol 57, offset 2."},
        {"Zh", Alphabet::UrlSafe, Padding::Forbidden, Kind::InvalidLastSymbol,
         "Invalid last symbol 104, offset 1."},
    };
    for (const auto& c : cases) {
        auto r = base64::decode(c.text, c.alphabet, c.padding);
        // ASSERT ends the test here, so error() below is not read from a successful result.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
    // The unpadded text that Required refuses in the table, and the padded one that Forbidden
    // refuses, both pass under Optional.
    EXPECT_EQ(base64::decode("Zg", Alphabet::Standard, Padding::Optional).value(), "f");
    EXPECT_EQ(base64::decode("Zg==", Alphabet::Standard, Padding::Optional).value(), "f");
}

TEST(Base64, LenientFormsTryTheFourDecodings) {
    // Sixteen bytes leave one over after five groups of three, so the padded forms end in "==" and
    // all four texts differ.
    const std::string key16(16, '\xFB');  // encodes with "+" / "-" so the alphabet matters
    for (const auto& text :
         {base64::encode(key16), base64::encode(key16, Alphabet::Standard, false),
          base64::encode(key16, Alphabet::UrlSafe), base64::encode(key16, Alphabet::UrlSafe, false)}) {
        auto r = base64::decode_any(text);
        ASSERT_TRUE(r.has_value()) << text;
        EXPECT_EQ(*r, key16);
    }
    EXPECT_FALSE(base64::decode_any("").has_value());
    EXPECT_FALSE(base64::decode_any(" Zg==").has_value());  // the caller trims
    // Non-zero unused bits are refused under each of the four settings, so leniency does not
    // extend to them.
    EXPECT_FALSE(base64::decode_any("Zh==").has_value());
    // "+" exists only in the standard alphabet and "_" only in the URL-safe one, so each attempt
    // meets a foreign character.
    EXPECT_FALSE(base64::decode_any("+_==").has_value());  // alphabets are not mixed

    // The trimmed form: Unicode white space around the text goes, nothing left is zero bytes.
    EXPECT_EQ(base64::decode_any_trimmed("\u3000\t Zg \n").value(), "f");
    // Trimming leaves nothing, which counts as zero bytes here, while decode_any("") above gives
    // no value.
    EXPECT_EQ(base64::decode_any_trimmed(" \u00a0 ").value(), "");
    EXPECT_FALSE(base64::decode_any_trimmed(" Zh== ").has_value());  // unused bits set
    // Only the ends are trimmed; the inner space reaches the decoder and is refused.
    EXPECT_FALSE(base64::decode_any_trimmed("Z g").has_value());

    EXPECT_EQ(base64::decode_trimmed(" \r\n Zm9v\n").value(), "foo");
    // The inner space is at offset 4 of the trimmed text; the one blank dropped in front makes it
    // 5 in the text passed in.
    auto inner = base64::decode_trimmed(" Zm9v Zm9v ");
    ASSERT_FALSE(inner.ok());
    EXPECT_EQ(inner.error().message(), "Invalid symbol 32, offset 5.");
}

}  // namespace
}  // namespace tolm::base
