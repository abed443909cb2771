// What each running assistant request has shown the window so far, so that a page that loads again (a
// reload) can show the reply from where it stands and stop it: the request's UI events in order, each
// stamped with its sequence number ("seq", from 1; adjacent text chunks of one kind joined, of the plain
// status lines only the latest kept), the answers the user gave its questions, and the ids of the chat
// messages stored during it. Sending an event and recording it happen under one lock, and so do storing a
// message and noting its id: a snapshot taken under that lock together with the stored history holds every
// message exactly once, either stored or in a running request. Process-wide; memory only.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolm::app_commands::running {

// The replay-only event of an answer the user gave one of the request's questions:
// {"id": the stored message's id, "question_id", "text"}.
inline constexpr std::string_view kUserAnswerEvent = "user-answer";

class Registry {
  public:
    static Registry& global();

    // From the request's first event until `end`.
    void begin(const std::string& session_id, const std::string& request_id,
               const std::string& assistant_message_id);
    void end(const std::string& request_id);

    // Stamps the payload with the request's next "seq", records it and hands it to `send`, all under the
    // lock; an unknown request's payload is sent as it is.
    void emit(const std::string& request_id, std::string_view event, nlohmann::json payload,
              const std::function<void(nlohmann::json)>& send);
    // Runs `write` (which stores the chat message `message_id`) under the lock; when it stored it and the
    // request runs, the id is noted. False when `write` failed.
    bool store_message(const std::string& request_id, const std::string& message_id,
                       const std::function<bool()>& write);
    // As store_message for the user's answer to a question, also recorded as a "user-answer" event.
    bool store_answer(const std::string& request_id, const std::string& question_id,
                      const std::string& message_id, const std::string& text,
                      const std::function<bool()>& write);

    // Runs `read` (which reads the stored history) under the lock and answers the running requests as they
    // stood then: [{"assistant_message_id", "events": [{"event", "payload"}], "request_id", "session_id",
    // "stored_message_ids"}], oldest request first.
    nlohmann::json snapshot_while(const std::function<void()>& read);

  private:
    struct Request {
        std::string session_id;
        std::string assistant_message_id;
        std::uint64_t seq = 0;
        std::uint64_t started = 0;  // begin order
        std::vector<std::pair<std::string, nlohmann::json>> events;
        std::optional<nlohmann::json> status;  // the latest plain status line
        std::vector<std::string> stored;
    };
    void record(Request& r, std::string_view event, const nlohmann::json& payload);

    std::mutex mu_;
    std::map<std::string, Request, std::less<>> requests_;
    std::uint64_t begun_ = 0;
};

}  // namespace tolm::app_commands::running
