// The helper's readers of the text scutil prints, over raw bytes (not only the valid UTF-8 its command
// runner hands them today): nothing throws; the entries read are trimmed and a scalar is no nested value;
// tokens are joined only when none is empty, holds white space or anything that is not UTF-8, and a
// refusal's text is valid UTF-8 whatever the token held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"
#include "testing/fuzz_check.hpp"
#include "tun/helper/dns.hpp"

namespace dns = tolm::tun::helper::dns;
namespace utf8 = tolm::base::utf8;

using tolm::testing::fuzz_check;

namespace {

bool trimmed(const std::string& s) {
    return utf8::trim(s) == s;
}

bool fit_token(const std::string& t) {
    if (t.empty() || !utf8::is_valid(t))
        return false;
    for (std::size_t i = 0; i < t.size();) {
        const auto d = utf8::decode_at(t, i);
        if (utf8::is_whitespace(d.scalar))
            return false;
        i += d.length;
    }
    return true;
}

void check_join(const std::vector<std::string>& tokens) {
    const auto joined = dns::join_tokens(tokens);
    bool fit = true;
    std::string expected;
    for (const auto& t : tokens) {
        fit = fit && fit_token(t);
        expected += (expected.empty() ? "" : " ") + t;
    }
    fuzz_check(joined.ok() == fit);
    if (joined)
        fuzz_check(*joined == expected);
    else
        fuzz_check(utf8::is_valid(joined.error()) && joined.error().find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const dns::ScutilDict d = dns::parse_show(text);
        std::vector<std::string> values;
        for (const auto& [key, value] : d.scalars) {
            fuzz_check(trimmed(key) && trimmed(value) && !value.empty() && value.front() != '<');
            values.push_back(value);
        }
        for (const auto& [key, items] : d.arrays) {
            fuzz_check(trimmed(key));
            for (const auto& item : items)
                fuzz_check(trimmed(item));
            check_join(items);
        }
        check_join(values);

        std::vector<std::string> tokens(1);
        for (char c : text) {
            if (c == '\n')
                tokens.emplace_back();
            else
                tokens.back() += c;
        }
        check_join(tokens);
    } catch (...) {
        std::abort();
    }
    return 0;
}
