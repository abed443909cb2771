/*
 * Keeps a replayable record of each running request behind one mutex, in a map keyed by request
 * id. Events pass through emit, which numbers them, folds them into the record and forwards them;
 * the store functions run the caller's write first and note the message only if it succeeded.
 * snapshot_while turns the records into JSON, putting the separately held status back in its
 * place. The callbacks run with the mutex held, which is not recursive, so they must not call back
 * into the registry.
 */
#include "src/app_commands/running_requests.hpp"

#include <algorithm>

namespace tolm::app_commands::running {

namespace {

using nlohmann::json;

bool is_chunk(std::string_view event) {
    return event == "message-chunk" || event == "thinking-chunk";
}

json event_json(std::string_view event, const json& payload) {
    return json{{"event", event}, {"payload", payload}};
}

}  // namespace

Registry& Registry::global() {
    // Never destroyed: a chat turn's thread may still end its request while the process exits.
    static auto* registry = new Registry;
    return *registry;
}

void Registry::begin(const std::string& session_id, const std::string& request_id,
                     const std::string& assistant_message_id) {
    std::lock_guard lock(mu_);
    Request r;
    r.session_id = session_id;
    r.assistant_message_id = assistant_message_id;
    // The map is sorted by request id, so this counter is what preserves start order for the
    // snapshot.
    r.started = ++begun_;
    // Beginning an id again replaces its record, so numbering restarts and earlier events are
    // gone.
    requests_.insert_or_assign(request_id, std::move(r));
}

void Registry::end(const std::string& request_id) {
    std::lock_guard lock(mu_);
    requests_.erase(request_id);
}

void Registry::record(Request& r, std::string_view event, const json& payload) {
    if (event == "ai-status" && !payload.contains("discarded")) {
        r.status = payload;
        return;
    }
    if (is_chunk(event) && !r.events.empty() && r.events.back().first == event) {
        json& last = r.events.back().second;
        // The joined event takes the newest number: "Hel" at 2, a plain status at 3 and "lo. " at
        // 4 become "Hello. " at 4. The status does not split the run because it never enters
        // `events`.
        last["chunk"] = last.value("chunk", std::string()) + payload.value("chunk", std::string());
        last["seq"] = payload["seq"];
        last["emitted_at"] = payload.value("emitted_at", json());
        return;
    }
    r.events.emplace_back(std::string(event), payload);
}

void Registry::emit(const std::string& request_id, std::string_view event, json payload,
                    const std::function<void(json)>& send) {
    std::lock_guard lock(mu_);
    const auto it = requests_.find(request_id);
    if (it != requests_.end() && payload.is_object()) {
        // Numbering comes before record, which reads "seq" from the payload. A payload that is no
        // object is sent without being numbered or recorded.
        payload["seq"] = ++it->second.seq;
        record(it->second, event, payload);
    }
    send(std::move(payload));
}

bool Registry::store_message(const std::string& request_id, const std::string& message_id,
                             const std::function<bool()>& write) {
    std::lock_guard lock(mu_);
    if (!write())
        return false;
    if (const auto it = requests_.find(request_id); it != requests_.end())
        it->second.stored.push_back(message_id);
    return true;
}

bool Registry::store_answer(const std::string& request_id, const std::string& question_id,
                            const std::string& message_id, const std::string& text,
                            const std::function<bool()>& write) {
    std::lock_guard lock(mu_);
    if (!write())
        return false;
    if (const auto it = requests_.find(request_id); it != requests_.end()) {
        it->second.stored.push_back(message_id);
        // The answer uses up a number but is not sent, so the live events show a gap there.
        json payload{
            {"id", message_id}, {"question_id", question_id}, {"seq", ++it->second.seq}, {"text", text}};
        it->second.events.emplace_back(std::string(kUserAnswerEvent), std::move(payload));
    }
    return true;
}

json Registry::snapshot_while(const std::function<void()>& read) {
    std::lock_guard lock(mu_);
    read();
    std::vector<std::pair<std::string, const Request*>> order;
    for (const auto& [id, r] : requests_)
        order.emplace_back(id, &r);
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.second->started < b.second->started; });
    json running = json::array();
    for (const auto& [id, r] : order) {
        json events = json::array();
        const auto status_seq = r->status ? r->status->value("seq", std::uint64_t{0}) : 0;
        bool status_placed = !r->status;
        for (const auto& [event, payload] : r->events) {
            // Numbers are unique within a request, so the status goes before the first event with
            // a higher one: status 6 lands between events 5 and 7. With no later event it is
            // appended after the loop.
            if (!status_placed && payload.value("seq", std::uint64_t{0}) > status_seq) {
                events.push_back(event_json("ai-status", *r->status));
                status_placed = true;
            }
            events.push_back(event_json(event, payload));
        }
        if (!status_placed)
            events.push_back(event_json("ai-status", *r->status));
        running.push_back(json{{"assistant_message_id", r->assistant_message_id},
                               {"events", std::move(events)},
                               {"request_id", id},
                               {"session_id", r->session_id},
                               {"stored_message_ids", r->stored}});
    }
    return running;
}

}  // namespace tolm::app_commands::running
