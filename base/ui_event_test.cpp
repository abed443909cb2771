/*
 * Checks the envelope against exact JSON text, and the emitter by swapping in a recorder. The
 * emitter is process-wide state, so the second test keeps the one it found and puts it back at the
 * end.
 */
#include "base/ui_event.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/log.hpp"

namespace tolm::base {
namespace {

using nlohmann::json;

// 2026-12-17T15:04:05.678Z
constexpr std::int64_t kAt = 1'797'519'845'678;

TEST(UiEventPayload, SetsTheEnvelopeOverWhatTheBuilderGave) {
    struct Case {
        json fields;
        StampPrecision precision;
        std::string dumped;
    };
    const Case cases[] = {
        // Keys come out in ascending order whatever order the builder set them in; a stale envelope is
        // replaced.
        {json{{"emitted_at", "old"}, {"b", 1}, {"a", true}, {"contract_version", "1.0.0"}},
         StampPrecision::Seconds,
         R"({"a":true,"b":1,"contract_version":"2.32.0","emitted_at":"2026-12-17T15:04:05Z"})"},
        {json::object(), StampPrecision::Milliseconds,
         R"({"contract_version":"2.32.0","emitted_at":"2026-12-17T15:04:05.678Z"})"},
        // Anything but an object is no payload: only the envelope goes out.
        {json::array({1, 2}), StampPrecision::Seconds,
         R"({"contract_version":"2.32.0","emitted_at":"2026-12-17T15:04:05Z"})"},
        {json(), StampPrecision::Seconds,
         R"({"contract_version":"2.32.0","emitted_at":"2026-12-17T15:04:05Z"})"},
    };
    // Comparing the dumped text rather than JSON values checks the key order as well. The
    // remainder of kAt, 678 ms, shows only in the milliseconds case.
    for (const auto& c : cases)
        EXPECT_EQ(ui_event_payload(c.fields, kAt, c.precision).dump(), c.dumped) << c.fields;
}

TEST(UiEmitter, SendsThroughTheInstalledEmitterAndDropsWithoutOne) {
    log::ScopedCapture capture(log::LevelFilter::Warn);
    // An empty emitter uninstalls the current one, so the next send takes the warning path that
    // the capture records.
    const UiEmitter before = install_ui_emitter({});
    emit_ui_event(UiEvents::kQuitDismissed, json::object());
    EXPECT_TRUE(capture.sink().contains("[agent] emit quit-dismissed before AppHandle was set"));

    std::vector<std::pair<std::string, json>> sent;
    install_ui_emitter([&](UiEvent event, json payload) { sent.emplace_back(event.name(), payload); });
    emit_ui_event(UiEvents::kMyServerAccountCleared, json{{"reason", "auth_required"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "my-server-account-cleared");
    EXPECT_EQ(sent[0].second, (json{{"reason", "auth_required"}}));  // sent unchanged
    // The recorder holds a reference to the local `sent`, so it must not stay installed after the
    // test.
    install_ui_emitter(before);

    EXPECT_EQ(find_ui_event("node-switched"), UiEvents::kNodeSwitched);
    // The lookup needs the whole name; a prefix of a listed one finds nothing.
    EXPECT_EQ(find_ui_event("node-switch"), std::nullopt);
}

}  // namespace
}  // namespace tolm::base
