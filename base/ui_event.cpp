#include "base/ui_event.hpp"

#include "base/time.hpp"

namespace tolm::base {

nlohmann::json ui_event_payload(nlohmann::json fields) {
    return ui_event_payload(std::move(fields), SystemClock::instance().now_ms());
}

nlohmann::json ui_event_payload(nlohmann::json fields, std::int64_t now_ms, StampPrecision precision) {
    if (!fields.is_object())
        fields = nlohmann::json::object();
    fields["contract_version"] = kUiContractVersion;
    fields["emitted_at"] =
        precision == StampPrecision::Milliseconds ? format_rfc3339_ms(now_ms) : format_rfc3339(now_ms);
    return fields;
}

}  // namespace tolm::base
