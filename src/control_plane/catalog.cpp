/*
 * Downloads the catalog of regions and plans, refuses it as a whole unless every check passes, and
 * can write it back as JSON. fetch_catalog drives the path: it cleans the base address, opens a
 * stream, judges the status with map_status, collects the body under a size limit and passes the
 * text to parse_catalog. Failures come back as a CatalogError with a code, a message, a retry flag
 * and details, and those of the transport or status are also logged. No state is kept between
 * calls. parse_catalog does no I/O and can be called on any text.
 */
#include "src/control_plane/catalog.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace tolm::control_plane::catalog {

using nlohmann::json;

namespace {

constexpr std::string_view kEndpoint = "/v1/catalog";
// These warnings are logged under the client's name, not one for the catalog.
constexpr const char* kClientTarget = "tolm_lib::control_plane::client";

// Writes one fixed line for transport and status failures alike. A failure without an HTTP status
// shows "-" in its place.
void warn_failure(std::string_view kind, std::optional<int> status, bool retryable, std::string_view reason,
                  std::string_view detail) {
    base::log::warn(kClientTarget,
                    "控制面请求失败 op=catalog method=GET path={} kind={} status={} reason={} retryable={} "
                    "detail={}",
                    kEndpoint, kind, status ? std::to_string(*status) : std::string("-"), reason, retryable,
                    detail);
}

// Affects the wording of the message; the code, the reason and the retry flag are the same for
// other non-timeout failures.
bool connection_failed(const base::HttpError& e) {
    return e.code == base::HttpErrorCode::connect_failed || e.code == base::HttpErrorCode::resolve_failed;
}

// Sorts a transport failure into a kind for the log. The error given to the caller is built
// separately by transport_error.
void warn_transport(const base::HttpError& e) {
    const std::string chain = e.message();
    const std::string lower = base::utf8::to_ascii_lower(chain);
    auto has = [&](std::initializer_list<std::string_view> words) {
        for (auto w : words)
            if (lower.find(w) != std::string::npos)
                return true;
        return false;
    };
    const bool timeout = e.code == base::HttpErrorCode::timeout;
    // The first match wins and the words are tried before the error codes, so the more specific
    // cause is logged. A timeout whose text is "TLS handshake timed out" gives kind=tls, while its
    // reason is still "timeout".
    std::string_view kind = has({"dns", "lookup", "resolve"})                 ? "dns"
                            : has({"certificate", "tls", "ssl", "handshake"}) ? "tls"
                            : timeout                                         ? "timeout"
                            : e.code == base::HttpErrorCode::connect_failed   ? "connect"
                                                                              : "other";
    warn_failure(kind, std::nullopt, true, timeout ? "timeout" : "network", chain.empty() ? "-" : chain);
}

// Goes by the error code and not by the text, so a change in the library's wording cannot alter
// what callers receive. Both outcomes are retryable.
CatalogError transport_error(const base::HttpError& e) {
    if (e.code == base::HttpErrorCode::timeout)
        return {"TIMEOUT", "控制面目录请求超时", true, {{"reason", "timeout"}, {"endpoint", kEndpoint}}};
    return {"UPSTREAM_ERROR",
            fmt::format("{}（控制面目录）", connection_failed(e) ? "连接失败" : "请求失败"),
            true,
            {{"reason", "network"}, {"endpoint", kEndpoint}}};
}

bool blank(const std::string& text) {
    return base::utf8::trim(text).empty();
}

// The match is exact and case-sensitive: "asia" passes, "Asia" does not.
bool known_continent(std::string_view c) {
    for (std::string_view k : {"asia", "europe", "africa", "oceania", "north_america", "south_america"})
        if (c == k)
            return true;
    return false;
}

}  // namespace

base::JsonStatus json_read(const base::JsonNode& node, Region& r) {
    return base::JsonRecord("Region")
        .required("id", r.id)
        .required("name", r.name)
        .required("continent", r.continent)
        .no_array_form()
        .read(node);
}

// Every field is required, so one plan without, say, transfer_gib makes the whole catalog
// unreadable. Ranges are left to parse_catalog.
base::JsonStatus json_read(const base::JsonNode& node, Plan& p) {
    return base::JsonRecord("Plan")
        .required("id", p.id)
        .required("label", p.label)
        .required("hourly_usd", p.hourly_usd)
        .required("monthly_usd", p.monthly_usd)
        .required("daily_price_cents", p.daily_price_cents)
        .required("transfer_gib", p.transfer_gib)
        .required("regions", p.regions)
        .no_array_form()
        .read(node);
}

base::JsonStatus json_read(const base::JsonNode& node, Catalog& c) {
    return base::JsonRecord("Catalog")
        .required("currency", c.currency)
        .required("updated_at", c.updated_at)
        .required("regions", c.regions)
        .required("plans", c.plans)
        .no_array_form()
        .read(node);
}

// For replies that arrived but whose content is unusable; not retryable. The code is the same as
// for network failures, so callers tell them apart by the reason.
CatalogError CatalogError::invalid(std::string message) {
    return {"UPSTREAM_ERROR", std::move(message), false, {{"reason", "invalid_response"}}};
}

// Any 2xx passes. 429 and 5xx are retryable, and whatever remains is not: 503 may be tried again,
// 404 or 302 may not. The status goes into the details in each failing case.
CatalogResult<void> map_status(int status) {
    if (status >= 200 && status <= 299)
        return {};
    if (status == 429)
        return base::err(CatalogError{"RATE_LIMITED",
                                      "控制面目录请求过于频繁，请稍后重试",
                                      true,
                                      {{"status", 429}, {"reason", "rate_limited"}}});
    if (status >= 500 && status <= 599)
        return base::err(CatalogError{"UPSTREAM_ERROR",
                                      "控制面目录暂时不可用",
                                      true,
                                      {{"status", status}, {"reason", "upstream_status"}}});
    return base::err(CatalogError{"UPSTREAM_ERROR",
                                  "控制面拒绝了目录请求",
                                  false,
                                  {{"status", status}, {"reason", "upstream_status"}}});
}

// Returns at the first fault, so the message names one problem even when there are several.
// Regions must be checked before plans, because the plans are tested against the region ids
// gathered on the way.
CatalogResult<Catalog> parse_catalog(std::string_view text) {
    auto read = base::json_from_text<Catalog>(text);
    if (!read)
        return base::err(CatalogError::invalid("目录格式不正确：" + read.error().to_string()));
    Catalog& c = *read;
    if (blank(c.currency))
        return base::err(CatalogError::invalid("目录缺少 currency"));
    if (blank(c.updated_at))
        return base::err(CatalogError::invalid("目录缺少 updated_at"));
    // The set holds views into the strings of c.regions, not copies, so the catalog must not be
    // changed or moved until the plan checks are done.
    std::unordered_set<std::string_view> region_ids;
    for (const Region& r : c.regions) {
        if (blank(r.id) || blank(r.name))
            return base::err(CatalogError::invalid("地区缺少 id 或 name"));
        if (!known_continent(r.continent))
            return base::err(
                CatalogError::invalid(fmt::format("地区 {} 的大洲取值不合法：{}", r.id, r.continent)));
        // insert reports false when the id is already there. Ids are compared as they stand, so
        // "a" and "A" count as two regions.
        if (!region_ids.insert(r.id).second)
            return base::err(CatalogError::invalid("地区 id 重复：" + r.id));
    }
    std::unordered_set<std::string_view> plan_ids;
    // The comparison already turns NaN away; isfinite is needed for infinity, which is also >= 0.
    // A price of zero is valid.
    auto price_ok = [](double v) { return std::isfinite(v) && v >= 0; };  // -0.0 passes
    for (const Plan& p : c.plans) {
        if (blank(p.id) || blank(p.label))
            return base::err(CatalogError::invalid("套餐缺少 id 或 label"));
        if (!price_ok(p.hourly_usd))
            return base::err(CatalogError::invalid(fmt::format("套餐 {} 的 hourly_usd 不合法", p.id)));
        if (!price_ok(p.monthly_usd))
            return base::err(CatalogError::invalid(fmt::format("套餐 {} 的 monthly_usd 不合法", p.id)));
        if (p.daily_price_cents < 0)
            return base::err(CatalogError::invalid(fmt::format("套餐 {} 的 daily_price_cents 不合法", p.id)));
        if (p.transfer_gib < 0)
            return base::err(CatalogError::invalid(fmt::format("套餐 {} 的 transfer_gib 不合法", p.id)));
        // A plan with an empty region list passes, since there is nothing to look up.
        for (const std::string& region : p.regions)
            if (blank(region) || !region_ids.count(region))
                return base::err(
                    CatalogError::invalid(fmt::format("套餐 {} 的地区 {} 不在目录里", p.id, region)));
        if (!plan_ids.insert(p.id).second)
            return base::err(CatalogError::invalid("套餐 id 重复：" + p.id));
    }
    // c is a reference into the read result, so without the move the return would copy the whole
    // catalog. The views in both sets are not used after this.
    return std::move(c);
}

// The order matters: the status is judged before the body is read, the size while it is read, and
// the encoding and content once it is complete. force adds "?fresh=1" and changes nothing else.
CatalogResult<Catalog> fetch_catalog(std::string_view base_url, bool force, const FetchSettings& settings) {
    std::string_view base = base::utf8::trim(base_url);
    // kEndpoint begins with a slash, so the trailing ones are removed to avoid a double slash. A
    // base made up of spaces and slashes ends up empty and is refused before a client is created.
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    if (base.empty())
        return base::err(CatalogError{"INTERNAL", "控制面地址为空", false, {{"reason", "invalid_config"}}});

    base::HttpClientOptions options;
    options.ca_file = settings.ca_file;
    options.total_timeout = settings.timeout;
    auto client = base::HttpClient::create(std::move(options));
    if (!client)
        return base::err(CatalogError{
            "INTERNAL", "创建控制面客户端失败：" + client.error().message(), false, {{"reason", "client"}}});

    base::HttpRequest request;
    request.url = fmt::format("{}{}{}", base, kEndpoint, force ? "?fresh=1" : "");
    request.headers = {{"Accept", "application/json"}};
    auto stream = client->open_stream(request);
    if (!stream) {
        warn_transport(stream.error());
        return base::err(transport_error(stream.error()));
    }
    // An error page is refused here without its body being downloaded.
    if (auto status = map_status(stream->status()); !status) {
        const auto& e = status.error();
        warn_failure("status", stream->status(), e.retryable, e.details.value("reason", "-"), "-");
        return base::err(status.error());
    }
    const auto too_large = [] { return CatalogError::invalid("控制面目录响应过大"); };
    // Refuses an oversized body before reading it. A number too big for 64 bits counts as too
    // large, while a header that is no number at all, such as "abc", is passed over and left to
    // the running check in the loop.
    if (const auto length = stream->header("Content-Length")) {
        std::uint64_t declared = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > kMaxCatalogBytes))
            return base::err(too_large());
    }
    std::string body;
    // The size is tested after each chunk is added, so a missing or understated Content-Length
    // cannot get past the limit; the buffer exceeds it by at most one chunk. A body of exactly
    // kMaxCatalogBytes is accepted.
    for (;;) {
        auto chunk = stream->next_chunk();
        if (!chunk) {
            warn_transport(chunk.error());
            return base::err(CatalogError{"UPSTREAM_ERROR",
                                          "读取控制面目录响应失败：" + chunk.error().message(),
                                          true,
                                          {{"reason", "network"}, {"endpoint", kEndpoint}}});
        }
        if (chunk->kind == base::StreamRead::Kind::end)
            break;
        body += chunk->bytes;
        if (body.size() > kMaxCatalogBytes)
            return base::err(too_large());
    }
    // Checked on the joined body because a multi-byte character may be split between two chunks.
    if (!base::utf8::is_valid(body))
        return base::err(CatalogError::invalid("控制面目录不是 UTF-8"));
    return parse_catalog(body);
}

json catalog_json(const Catalog& c) {
    // An explicit array, as is plans, so that an empty catalog is written with [] and not null.
    json regions = json::array();
    for (const Region& r : c.regions)
        regions.push_back({{"id", r.id}, {"name", r.name}, {"continent", r.continent}});
    json plans = json::array();
    for (const Plan& p : c.plans)
        plans.push_back({{"id", p.id},
                         {"label", p.label},
                         {"hourly_usd", p.hourly_usd},
                         {"monthly_usd", p.monthly_usd},
                         {"daily_price_cents", p.daily_price_cents},
                         {"transfer_gib", p.transfer_gib},
                         {"regions", p.regions}});
    return {{"currency", c.currency}, {"updated_at", c.updated_at}, {"regions", regions}, {"plans", plans}};
}

}  // namespace tolm::control_plane::catalog
