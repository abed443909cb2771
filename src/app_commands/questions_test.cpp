/*
 * Drives a question registry against a hand-moved clock, its own timer queue, a store in a
 * temporary directory and a recorder for the emitted events. The tests ask through the fixture,
 * which keeps the receiving end, look up the question id in the pending list, then end the
 * question by a reply, a cancel, a clean-up or expiry and read the text that arrives. Consents are
 * probed by consuming them, since that is the only view the registry gives of them. The last test
 * does all this from many threads at once over shared sessions and requests.
 */
#include "src/app_commands/questions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/timer_queue.hpp"
#include "src/app_tools/language_test_support.hpp"
#include "src/store/chat.hpp"
#include "src/store/db.hpp"
#include "testing/temp_home.hpp"

namespace tolm::app_commands::questions {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Asked {
    base::OneshotReceiver<std::string> answer;
};

// Members are destroyed in reverse order, so the registry, declared last, goes while the clock,
// timers, event list and store it refers to still exist. The constructor body runs after the
// registry is built; its store callback still finds the opened store because it reads `db` at the
// time of the call.
class QuestionsTest : public ::testing::Test {
  protected:
    QuestionsTest() {
        auto opened = store::Store::open_file(dir.path());
        EXPECT_TRUE(opened.ok());
        if (opened)
            db = std::make_shared<store::Store>(std::move(*opened));
    }

    // Registers on the fixture's registry unless `on` names another. The sender moves into the
    // event and the receiver goes back to the test, so an ending that comes during registration
    // itself is not lost.
    Asked ask(const std::string& session, const std::string& request, std::vector<std::string> options,
              std::optional<QuestionExtras> extras = std::nullopt, Registry* on = nullptr) {
        auto [tx, rx] = base::oneshot<std::string>();
        UserQuestionEvent event{"继续吗？", std::move(options), std::move(tx)};
        (on ? *on : registry).register_with(session, request, std::move(event), std::move(extras));
        return Asked{std::move(rx)};
    }
    // With nothing pending it returns an empty id after the failed expectation, rather than
    // indexing an empty array.
    std::string only_question_id(const std::string& session) {
        auto list = registry.list_pending(session)["questions"];
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? std::string() : list[0]["question_id"].get<std::string>();
    }
    // The default index of 1 differs from the 0 a fresh QuestionExtras has, so a test that sees 1
    // in the event knows the value was carried through.
    static QuestionExtras card(std::string kind, Json details = nullptr) {
        QuestionExtras e;
        e.kind = std::move(kind);
        e.details = std::move(details);
        e.default_index = 1;
        return e;
    }
    static std::string received(Asked& a) {
        auto r = a.answer.recv(20s);
        EXPECT_TRUE(r.ok());
        return r ? *r : std::string("<nothing>");
    }

    testing::TempDir dir;
    std::shared_ptr<store::Store> db;
    base::ManualClock clock{1'765'000'000'000};
    base::TimerQueue timers{clock};
    // Registrations from several threads call the emitter at the same time, and it appends to one
    // vector.
    std::mutex events_mu;
    std::vector<std::pair<std::string, Json>> events;
    Registry registry{Registry::Deps{&clock, &timers,
                                     [this](const std::string& e, Json p) {
                                         std::lock_guard lock(events_mu);
                                         events.emplace_back(e, std::move(p));
                                     },
                                     [this] { return db; }}};
};

TEST_F(QuestionsTest, AQuestionIsAnnouncedListedAndAnsweredOnceIntoTheChat) {
    auto asked = ask("s1", "req_1", {"是", "否"});
    ASSERT_EQ(events.size(), 1u);
    const auto& [name, payload] = events[0];
    EXPECT_EQ(name, "ask-user-question");
    std::string id = payload["question_id"];
    // The id is "q_", the clock's milliseconds, "_" and 8 more characters, 24 in all; rfind from
    // position 0 is a prefix test.
    EXPECT_EQ(id.rfind("q_1765000000000_", 0), 0u);
    EXPECT_EQ(id.size(), std::string("q_1765000000000_").size() + 8);
    // The fixture's start time plus the lifetime: 1'765'000'000'000 + 900'000.
    EXPECT_EQ(payload["expires_at"], 1'765'000'900'000);
    EXPECT_EQ(payload["emitted_at"], "2025-12-06T05:46:40Z");
    EXPECT_EQ(payload["contract_version"], "2.32.0");
    EXPECT_FALSE(payload.contains("kind"));  // free questions carry no card fields
    EXPECT_FALSE(payload.contains("default_index"));

    auto listed = registry.list_pending("s1");
    ASSERT_EQ(listed["questions"].size(), 1u);
    EXPECT_EQ(listed["questions"][0]["kind"], nullptr);
    EXPECT_EQ(listed["questions"][0]["options"], Json::array({"是", "否"}));
    EXPECT_EQ(registry.list_pending("other"), Json::parse(R"({"questions":[]})"));

    // Another session's reply does not reach it.
    EXPECT_EQ(reply_user_question(registry, "s2", id, "是").error()["code"], "NOT_FOUND");
    // The padded text is not one of the options byte for byte, yet a free question takes it.
    ASSERT_TRUE(reply_user_question(registry, "s1", id, " 是 ").ok());
    EXPECT_EQ(received(asked), " 是 ");  // untrimmed
    EXPECT_EQ(registry.pending_count(), 0u);
    // The first reply removed the question, so a repeated one fails just as one from the wrong
    // session does.
    auto again = reply_user_question(registry, "s1", id, "是");
    EXPECT_EQ(again.error(), errors::value("NOT_FOUND", errors::reason("question_not_pending")));

    auto guard = db->conn();
    auto messages = store::chat::messages(*guard, "s1");
    ASSERT_TRUE(messages.ok());
    // A single message also shows that the two refused replies wrote nothing to the chat.
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].content, " 是 ");
    EXPECT_EQ((*messages)[0].role, "user");
}

TEST_F(QuestionsTest, NoOptionsOrACancelledRequestGiveTheEmptyTextAtOnce) {
    // The capture has to exist before the question is asked, because the warning is logged during
    // registration.
    base::log::ScopedCapture capture;
    auto none = ask("s1", "req_1", {});
    EXPECT_EQ(received(none), "");
    EXPECT_TRUE(capture.contains("AskUserQuestion 收到空 options，按跳过处理"));

    // The cancel comes before the question: the registry remembers the request id, so a question
    // registered late under it ends at once and is neither listed nor announced.
    registry.cancel_request("req_2");
    auto late = ask("s1", "req_2", {"a"});
    EXPECT_EQ(received(late), "");
    EXPECT_EQ(registry.pending_count(), 0u);
    EXPECT_TRUE(events.empty());

    // Once the request is cleaned up, its id is usable again.
    registry.cleanup_request("s1", "req_2");
    auto shown = ask("s1", "req_2", {"a"});
    EXPECT_EQ(registry.pending_count(), 1u);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(QuestionsTest, AQuestionExpiresAfterFifteenMinutes) {
    base::log::ScopedCapture capture;
    auto asked = ask("s1", "req_1", {"a"});
    std::string id = only_question_id("s1");
    // Moves the clock to the deadline exactly, not past it, so a question already counts as
    // expired at 900'000 ms. The poke makes the queue look at the moved clock.
    clock.advance_ms(kLifetimeMs);
    timers.poke();
    EXPECT_EQ(received(asked), "");
    EXPECT_TRUE(capture.contains("用户问题 " + id + " 超时，自动跳过"));
    EXPECT_EQ(reply_user_question(registry, "s1", id, "a").error()["code"], "NOT_FOUND");
}

TEST_F(QuestionsTest, ConfirmationCardsTakeOnlyTheirOptionsAndGrantConsentsOnce) {
    Json details{{"config_id", "cfg-1"}, {"mode", "tun"}};
    auto asked = ask("s1", "req_1", {"切换", "取消"}, card("config_set_mode_confirm", details));
    EXPECT_EQ(events.back().second["kind"], "config_set_mode_confirm");
    EXPECT_EQ(events.back().second["default_index"], 1);
    std::string id = only_question_id("s1");
    // One leading space is enough for a refusal. The refused question stays pending, which is why
    // the exact option is still accepted next.
    EXPECT_EQ(reply_user_question(registry, "s1", id, " 切换").error(),
              errors::value("INVALID_ARGUMENT", errors::reason("answer_not_in_options")));
    ASSERT_TRUE(registry.reply("s1", id, "切换").ok());
    EXPECT_EQ(received(asked), "切换");
    // The wrong mode and the wrong request are tried first: neither may use up the consent, or the
    // matching call after them would fail.
    EXPECT_FALSE(registry.consume_mode_consent("s1", "req_1", "cfg-1", "system_proxy"));
    EXPECT_FALSE(registry.consume_mode_consent("s1", "req_2", "cfg-1", "tun"));
    EXPECT_TRUE(registry.consume_mode_consent("s1", "req_1", "cfg-1", "tun"));
    EXPECT_FALSE(registry.consume_mode_consent("s1", "req_1", "cfg-1", "tun"));

    // A skip is accepted on a card and grants nothing.
    auto skipped = ask("s1", "req_1", {"切换", "取消"}, card("config_set_mode_confirm", details));
    // Blanks alone count as a skip, and the asker gets the empty text rather than the three
    // spaces.
    ASSERT_TRUE(registry.reply("s1", only_question_id("s1"), "   ").ok());
    EXPECT_EQ(received(skipped), "");
    EXPECT_FALSE(registry.consume_mode_consent("s1", "req_1", "cfg-1", "tun"));

    // The upgrade consent binds the version exactly and the digest in any case.
    QuestionExtras upgrade = card("core_upgrade_confirm");
    upgrade.upgrade_version = "1.2.0-Beta";
    upgrade.upgrade_sha256 = "ABCDEF01";
    auto up = ask("s1", "req_3", {"升级", "暂不"}, upgrade);
    ASSERT_TRUE(registry.reply("s1", only_question_id("s1"), "升级").ok());
    // The digest matches here apart from its case, so the refusal comes from "beta" against "Beta"
    // alone, and it leaves the consent in place for the next call.
    EXPECT_FALSE(registry.consume_upgrade_consent("s1", "req_3", "1.2.0-beta", "abcdef01"));
    EXPECT_TRUE(registry.consume_upgrade_consent("s1", "req_3", "1.2.0-Beta", "abcDEF01"));
    EXPECT_FALSE(registry.consume_upgrade_consent("s1", "req_3", "1.2.0-Beta", "abcdef01"));
}

// A card's answer is the option itself (what its button reads in the window is not one); the conversation
// keeps the choice as the button read in the window's language at the answer, and a free question's answer
// as it is.
TEST_F(QuestionsTest, ACardsOptionIsTheAnswerAndTheConversationKeepsItAsTheButtonRead) {
    app_tools::test::ScopedWindowLanguage english("en");
    Json details{{"config_id", "cfg-1"}, {"mode", "tun"}};
    auto asked = ask("s1", "req_1", {"切换", "取消"}, card("config_set_mode_confirm", details));
    // The event carries the options unchanged although the window is English; only the stored
    // message below is in the window's language.
    EXPECT_EQ(events.back().second["options"], Json::array({"切换", "取消"}));
    EXPECT_EQ(events.back().second["kind"], "config_set_mode_confirm");
    EXPECT_EQ(events.back().second["details"], details);
    const std::string id = only_question_id("s1");
    EXPECT_EQ(reply_user_question(registry, "s1", id, "Switch").error(),
              errors::value("INVALID_ARGUMENT", errors::reason("answer_not_in_options")));
    ASSERT_TRUE(reply_user_question(registry, "s1", id, "切换").ok());
    EXPECT_EQ(received(asked), "切换");
    EXPECT_TRUE(registry.consume_mode_consent("s1", "req_1", "cfg-1", "tun"));
    auto free = ask("s1", "req_2", {"东京", "大阪"});
    ASSERT_TRUE(reply_user_question(registry, "s1", only_question_id("s1"), "东京").ok());
    EXPECT_EQ(received(free), "东京");
    auto guard = db->conn();
    const auto messages = store::chat::messages(*guard, "s1");
    ASSERT_TRUE(messages.ok());
    // One message per accepted answer; the refused "Switch" left none, though the first message
    // reads the same.
    ASSERT_EQ(messages->size(), 2u);
    EXPECT_EQ((*messages)[0].content, "Switch");
    EXPECT_EQ((*messages)[1].content, "东京");
}

TEST_F(QuestionsTest, CleanUpsEndOnlyTheirOwnQuestionsAndConsents) {
    auto a = ask("s1", "req_1", {"x"});
    auto b = ask("s2", "req_2", {"x"});
    // Recorded directly, without a card, so that both sessions hold a consent while their
    // questions are still open.
    registry.record_mode_consent("s1", "req_1", "c", "tun");
    registry.record_mode_consent("s2", "req_2", "c", "tun");
    registry.cleanup_session("s1");
    EXPECT_EQ(received(a), "");
    EXPECT_EQ(registry.pending_count(), 1u);
    EXPECT_FALSE(registry.consume_mode_consent("s1", "req_1", "c", "tun"));
    EXPECT_TRUE(registry.consume_mode_consent("s2", "req_2", "c", "tun"));
    registry.cancel_request("req_2");
    EXPECT_EQ(received(b), "");
}

// 16 threads race answers, cancels, clean-ups and expiry over 10,000 questions: every asker gets exactly
// one text, nothing stays pending, and every consent is consumed at most once.
TEST_F(QuestionsTest, RacingEndingsDeliverExactlyOneTextEach) {
    constexpr int kThreads = 16;
    constexpr int kPerThread = 625;
    Json details{{"config_id", "c"}, {"mode", "tun"}};
    std::vector<std::vector<Asked>> asked(kThreads);
    std::atomic<int> consumed{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Threads share 4 sessions and 50 request ids, so they keep ending each other's
                // questions and requests.
                std::string session = "s" + std::to_string(i % 4);
                std::string request = "r" + std::to_string(i % 50);
                // The outer vector has its full size before the threads start and each thread
                // appends only to its own element, so no lock is needed.
                asked[t].push_back(
                    ask(session, request, {"切换", "取消"}, card("config_set_mode_confirm", details)));
                auto list = registry.list_pending(session)["questions"];
                // The list can be empty, as other threads may have ended everything in it. The
                // middle entry is often another thread's question and may end before the reply
                // arrives, so a failed reply is expected and ignored. Every third round picks the
                // option that grants a consent; the others skip.
                if (!list.empty()) {
                    std::string id = list[list.size() / 2]["question_id"];
                    (void)registry.reply(session, id, (i % 3 == 0) ? "切换" : "");
                }
                // Adding the thread number makes neighbouring threads do different things in the
                // same round; remainders 4 to 6 do nothing, which leaves questions open for others
                // to end.
                switch ((t + i) % 7) {
                    case 0:
                        registry.cancel_request(request);
                        break;
                    case 1:
                        registry.cleanup_request(session, request);
                        break;
                    case 2:
                        // A step is 18'000 ms, so a question expires after fifty of them, counted
                        // over all threads.
                        clock.advance_ms(kLifetimeMs / 50);
                        timers.poke();
                        break;
                    case 3:
                        if (registry.consume_mode_consent(session, request, "c", "tun"))
                            consumed.fetch_add(1);
                        break;
                    default:
                        break;
                }
            }
        });
    }
    // All threads must be done before the clean-up below, or a question registered after it would
    // stay pending.
    for (auto& th : threads)
        th.join();
    // Whatever is left ends by clean-up.
    for (int i = 0; i < 4; ++i)
        registry.cleanup_session("s" + std::to_string(i));
    EXPECT_EQ(registry.pending_count(), 0u);
    int texts = 0;
    for (auto& list : asked) {
        for (auto& a : list) {
            // An asker whose question ended without a text fails here; an empty text counts like
            // any other.
            auto r = a.answer.recv(20s);
            ASSERT_TRUE(r.ok());
            ++texts;
        }
    }
    EXPECT_EQ(texts, kThreads * kPerThread);
    // Consents were all consumed or cleared with their sessions.
    for (int s = 0; s < 4; ++s) {
        // Tries all 200 pairs of session and request id the threads could have used.
        for (int r = 0; r < 50; ++r)
            EXPECT_FALSE(
                registry.consume_mode_consent("s" + std::to_string(s), "r" + std::to_string(r), "c", "tun"));
    }
}

}  // namespace
}  // namespace tolm::app_commands::questions
