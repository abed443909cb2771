/*
 * Checks the encoders and the decoder against fixed strings, including bytes above 0x7F, a NUL,
 * broken escapes and the segments that are refused.
 */
#include "base/percent.hpp"

#include <gtest/gtest.h>

namespace tolm::base {
namespace {

TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
    EXPECT_EQ(percent_encode("anthropic.model-a:0"), "anthropic.model-a%3A0");
    EXPECT_EQ(percent_encode("100%"), "100%25");
    EXPECT_EQ(percent_encode("é\n"), "%C3%A9%0A");
    // The explicit length keeps the NUL byte, at which a plain literal would end as a string_view.
    EXPECT_EQ(percent_encode(std::string_view("\0\xff", 2)), "%00%FF");
    EXPECT_EQ(percent_encode(""), "");
}

TEST(FormUrlencode, KeepsTheFormSetAndWritesSpacesAsPlus) {
    EXPECT_EQ(form_urlencode("a-b_c.d*e ~/:@?&=#"), "a-b_c.d*e+%7E%2F%3A%40%3F%26%3D%23");
    EXPECT_EQ(form_urlencode("vpn 断开"), "vpn+%E6%96%AD%E5%BC%80");
}

TEST(EncodePathSegment, RefusesWhatWouldLeaveTheSegment) {
    EXPECT_EQ(encode_path_segment("srv_1"), "srv_1");
    // Only the slash is escaped: without it the dots are part of an ordinary name and no longer a
    // step up.
    EXPECT_EQ(encode_path_segment("../x"), "..%2Fx");
    EXPECT_EQ(encode_path_segment("..."), "...");
    for (std::string_view refused : {"", ".", ".."})
        EXPECT_EQ(encode_path_segment(refused), std::nullopt) << refused;
}

TEST(PercentDecode, PathsAndForms) {
    EXPECT_EQ(percent_encode_path("/tmp/a b/é.c"), "/tmp/a%20b/%C3%A9.c");
    EXPECT_EQ(percent_decode("/tmp/a%20b/%C3%A9.c"), "/tmp/a b/é.c");
    EXPECT_EQ(percent_decode("100%25 %zz %4"), "100% %zz %4");
    // "%2B" decodes to "+" in both modes; the flag changes only what a literal "+" means.
    EXPECT_EQ(percent_decode("a+b%2B"), "a+b+");
    EXPECT_EQ(percent_decode("a+b%2B", true), "a b+");
}

}  // namespace
}  // namespace tolm::base
