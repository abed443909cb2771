/*
 * Turns dictionaries into CBOR and back, and gives both ends of a connection the same rules for
 * keys, texts and the nonce. encode writes each length and integer through put_head; decode walks
 * the bytes with a Reader whose position only moves forward, and returns an error at the first
 * item it does not accept. frame puts the length in front of an encoding, and read_message takes
 * it off again before it calls decode. The functions share no state, so they need no order of
 * calls.
 */
#include "tun/xpc/message.hpp"

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/utf8.hpp"

namespace tolm::tun::xpc {
namespace {

// The top three bits of an item's first byte. Arrays and tags (4 and 6) have no name here, and
// decode refuses them as values.
enum Major : std::uint8_t {
    kUnsigned = 0,
    kNegative = 1,
    kByteString = 2,
    kTextString = 3,
    kMap = 5,
    kSimple = 7
};

// Picks the shortest head that holds n: up to 23 in the first byte itself, otherwise 1, 2, 4 or 8
// more bytes, highest first. A byte string of 70000 bytes starts 5a 00 01 11 70, where 5a is 2 <<
// 5 with 26 for four bytes.
void put_head(Bytes& out, std::uint8_t major, std::uint64_t n) {
    const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(m | n));
        return;
    }
    int bytes = n <= 0xff ? 1 : n <= 0xffff ? 2 : n <= 0xffffffffULL ? 4 : 8;
    out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : bytes == 4 ? 26 : 27)));
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void put_text(Bytes& out, std::string_view s) {
    put_head(out, kTextString, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// A cursor over bytes it does not own. pos never exceeds b.size(), and the subtraction in span_of
// depends on that.
struct Reader {
    std::span<const std::uint8_t> b;
    std::size_t pos = 0;

    // The head of the next item: major type and argument; an error text when it cannot be read.
    base::Result<std::pair<std::uint8_t, std::uint64_t>, std::string> head() {
        if (pos >= b.size())
            return base::err(std::string("消息不完整"));
        const std::uint8_t first = b[pos++];
        const std::uint8_t major = first >> 5;
        const std::uint8_t info = first & 0x1f;
        if (info < 24)
            return std::make_pair(major, std::uint64_t{info});
        // 31 marks an indefinite length, so 0xbf, a map without a count, ends here.
        if (info > 27)
            return base::err(fmt::format("不支持的 CBOR 长度编码 {}", info));
        const int bytes = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : 8;
        if (pos + static_cast<std::size_t>(bytes) > b.size())
            return base::err(std::string("消息不完整"));
        std::uint64_t n = 0;
        for (int i = 0; i < bytes; ++i)
            n = (n << 8) | b[pos++];
        return std::make_pair(major, n);
    }

    base::Result<std::string_view, std::string> span_of(std::uint64_t n) {
        // Compared with what is left, since pos + n could wrap round for an n near 2^64 and pass
        // the check.
        if (n > b.size() - pos)
            return base::err(std::string("消息不完整"));
        std::string_view s(reinterpret_cast<const char*>(b.data() + pos), static_cast<std::size_t>(n));
        pos += static_cast<std::size_t>(n);
        return s;
    }
};

// The cases follow the order of the alternatives in Value; a change of order there must be
// repeated here.
const char* kind(const Value& v) {
    switch (v.index()) {
        case 0:
            return "bool";
        case 1:
            return "int64";
        case 2:
            return "string";
        default:
            return "data";
    }
}

}  // namespace

Bytes encode(const Dictionary& dict) {
    Bytes out;
    put_head(out, kMap, dict.size());
    for (const auto& [key, value] : dict) {
        put_text(out, key);
        if (const bool* b = std::get_if<bool>(&value)) {
            out.push_back(*b ? 0xf5 : 0xf4);
        } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
            // CBOR stores a negative i as -1 - i, so -1 has the argument 0. Adding 1 before
            // negating keeps INT64_MIN in range: it gives INT64_MAX, where a plain -i would
            // overflow.
            if (*i >= 0)
                put_head(out, kUnsigned, static_cast<std::uint64_t>(*i));
            else
                put_head(out, kNegative, static_cast<std::uint64_t>(-(*i + 1)));
        } else if (const std::string* s = std::get_if<std::string>(&value)) {
            put_text(out, *s);
        } else {
            const Bytes& data = std::get<Bytes>(value);
            put_head(out, kByteString, data.size());
            out.insert(out.end(), data.begin(), data.end());
        }
    }
    return out;
}

base::Result<Dictionary, std::string> decode(std::span<const std::uint8_t> bytes) {
    Reader r{bytes};
    auto map = r.head();
    if (!map)
        return base::err(map.error());
    if (map->first != kMap)
        return base::err(std::string("消息不是字典"));
    Dictionary dict;
    // The count comes from the wire and may be huge, so nothing is reserved for it. Each round
    // consumes input or returns, so the input's length bounds the loop.
    for (std::uint64_t i = 0; i < map->second; ++i) {
        auto key_head = r.head();
        if (!key_head)
            return base::err(key_head.error());
        if (key_head->first != kTextString)
            return base::err(std::string("字典的键不是文本"));
        auto key = r.span_of(key_head->second);
        if (!key)
            return base::err(key.error());
        // Without this check emplace would silently keep the first value. The key may hold invalid
        // UTF-8, hence lossy in the error text.
        if (dict.count(*key) != 0)
            return base::err(fmt::format("字典的键重复：{}", base::utf8::lossy(*key)));
        if (r.pos >= bytes.size())
            return base::err(std::string("消息不完整"));
        Value value;
        // Peeked at, so that booleans are taken by their exact byte; null (0xf6) goes on to head
        // and is refused as an unsupported type.
        const std::uint8_t first = bytes[r.pos];
        if (first == 0xf4 || first == 0xf5) {
            ++r.pos;
            value = first == 0xf5;
        } else {
            auto h = r.head();
            if (!h)
                return base::err(h.error());
            if (h->first == kUnsigned || h->first == kNegative) {
                // An argument up to INT64_MAX fits either sign: the largest gives INT64_MAX or,
                // through -n - 1, INT64_MIN.
                if (h->second > static_cast<std::uint64_t>(INT64_MAX))
                    return base::err(std::string("整数超出 64 位范围"));
                const auto n = static_cast<std::int64_t>(h->second);
                value = h->first == kUnsigned ? n : -n - 1;
            } else if (h->first == kTextString || h->first == kByteString) {
                auto s = r.span_of(h->second);
                if (!s)
                    return base::err(s.error());
                if (h->first == kTextString)
                    value = std::string(*s);
                else
                    value = Bytes(s->begin(), s->end());
            } else {
                return base::err(fmt::format("不支持的值类型（CBOR 主类型 {}）", h->first));
            }
        }
        dict.emplace(std::string(*key), std::move(value));
    }
    if (r.pos != bytes.size())
        return base::err(std::string("字典后面还有多余的字节"));
    return dict;
}

std::optional<Bytes> frame(const Dictionary& dict) {
    Bytes body = encode(dict);
    // The limit counts the CBOR alone, so a whole frame can reach kMaxMessageBytes + 4. The length
    // goes out highest byte first: 300 becomes 00 00 01 2c.
    if (body.size() > kMaxMessageBytes)
        return std::nullopt;
    Bytes out;
    out.reserve(4 + body.size());
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string cstring(std::string_view text) {
    return text.find('\0') == std::string_view::npos ? std::string(text) : std::string();
}

std::optional<std::string> get_string(const Dictionary& dict, std::string_view key) {
    auto it = dict.find(cstring(key));
    if (it == dict.end())
        return std::nullopt;
    const std::string* s = std::get_if<std::string>(&it->second);
    if (s == nullptr)
        return std::nullopt;
    return base::utf8::lossy(*s);
}

// A missing pid, one of another type and a stored 0 all read as 0, so a caller cannot tell them
// apart.
std::int64_t get_i64(const Dictionary& dict) {
    auto it = dict.find("pid");
    if (it == dict.end())
        return 0;
    const std::int64_t* i = std::get_if<std::int64_t>(&it->second);
    return i == nullptr ? 0 : *i;
}

std::optional<bool> get_bool(const Dictionary& dict, std::string_view key) {
    auto it = dict.find(cstring(key));
    if (it == dict.end())
        return std::nullopt;
    const bool* b = std::get_if<bool>(&it->second);
    return b == nullptr ? std::nullopt : std::optional<bool>(*b);
}

std::optional<Bytes> dict_get_data(const Dictionary& dict, std::string_view key) {
    auto it = dict.find(cstring(key));
    if (it == dict.end())
        return std::nullopt;
    const Bytes* data = std::get_if<Bytes>(&it->second);
    return data == nullptr ? std::nullopt : std::optional<Bytes>(*data);
}

void dict_set_bool(Dictionary& dict, std::string_view key, bool value) {
    dict[cstring(key)] = value;
}

void dict_set_int64(Dictionary& dict, std::string_view key, std::int64_t value) {
    dict[cstring(key)] = value;
}

void dict_set_string(Dictionary& dict, std::string_view key, std::string_view value) {
    dict[cstring(key)] = cstring(value);
}

void dict_set_data(Dictionary& dict, std::string_view key, Bytes value) {
    dict[cstring(key)] = std::move(value);
}

Dictionary greeting(const Bytes& nonce) {
    Dictionary d;
    dict_set_data(d, kNonceKey, nonce);
    return d;
}

std::optional<Bytes> greeting_nonce(const Dictionary& greeting) {
    auto nonce = dict_get_data(greeting, kNonceKey);
    // The nonce must be the only entry and exactly kNonceBytes long, so a request that carries the
    // nonce beside its method is not taken for a greeting.
    if (!nonce || nonce->size() != kNonceBytes || greeting.size() != 1)
        return std::nullopt;
    return nonce;
}

bool carries_nonce(const Dictionary& request, const Bytes& nonce) {
    const auto it = request.find(kNonceKey);
    const Bytes* carried = it == request.end() ? nullptr : std::get_if<Bytes>(&it->second);
    // An empty nonce matches nothing, not even a request whose nonce is empty too.
    return carried != nullptr && !nonce.empty() && base::constant_time_equal(*carried, nonce);
}

// Entries come in key order: ok = true with pid = 31 gives "<dictionary: ok=bool pid=int64>".
std::string describe(const Dictionary& dict) {
    std::string out = "<dictionary:";
    for (const auto& [key, value] : dict)
        out += fmt::format(" {}={}", key, kind(value));
    return out + ">";
}

}  // namespace tolm::tun::xpc
