#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "engine/core/hash_writer.hpp"
#include "engine/core/json_doc.hpp"
#include "engine/core/json_out.hpp"

namespace ostrel::core {

namespace utf8 = tolm::base::utf8;
namespace {

// The engine replaces each byte that cannot start a well-formed sequence on its own (a truncated three-byte
// sequence gives two replacement characters); message hashes and stored texts depend on that form.
TEST(EngineUtf8, BrokenBytesAreReplacedOneByOne) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, lossy;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
        {"a\xE2\x82", "a" + r + r},           // truncated at the end
        {"\xE2\x82z", r + r + "z"},           // truncated before ASCII
        {"\xF0\x9F\x98", r + r + r},          // truncated four-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xC0\xAF", r + r},                  // overlong
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"x\xFFy", "x" + r + "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8::is_valid(c.in), c.in == c.lossy);
        EXPECT_EQ(utf8::lossy(c.in, tolm::base::BadUtf8::PerByte), c.lossy);
        std::string compact;
        StringSink sink{compact};
        write_json_string(sink, c.in);
        EXPECT_EQ(compact, "\"" + c.lossy + "\"");
        // The hash sink sees the very same bytes.
        HashWriter h1, h2;
        write_json_string(h1, c.in);
        h2.append(compact);
        EXPECT_EQ(h1.finish(), h2.finish());
    }
}

}  // namespace
}  // namespace ostrel::core
