// The main process's memory over one long conversation, without the window: the assistant's chat path
// (send_message_for_state: the user's message stored, the session's turn on the engine's conversation loop,
// the events to a sink that only counts them, the assistant's messages stored) against a loopback
// OpenAI-compatible model that, as in the session soak, first calls a tool and then answers, turn after turn
// in one conversation. The model runs in a child process, so that what it keeps of the requests is not
// counted here. Every TOLM_CONVERSATION_EVERY turns (default 50) it reads this process's heap in use
// (malloc's own count, all arenas, mmapped blocks included), its heap held (in use and free, as malloc holds
// it), its RSS and the size of the last request the model got (the whole conversation, resent each turn); at
// the end the growth per turn of each, the least-squares slope over the turns after the first fifth. The
// allocator is set as the program's main sets it (two arenas, a fixed mmap threshold) unless GLIBC_TUNABLES
// says otherwise. Settings: TOLM_CONVERSATION_TURNS (default 1000), TOLM_CONVERSATION_EVERY,
// TOLM_CONVERSATION_ROUNDS (default 0: one conversation; N: a new conversation every N turns, as the session
// soak starts one every ten rounds, so that what the closed conversations leave behind shows; beside the
// figures, how many conversations the assistant still holds in memory).
// Measured here: the heap in use grows by the conversation's own messages (and SQLite's page cache, up to
// its bound), about 2.6 KB a turn in this conversation; RSS grew 8 to 12 KB a turn while each request was
// built as one JSON document and nothing was trimmed, and about 4 KB once the body is written a message at a
// time and each turn ends with a trim.
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "src/ai_session/chat.hpp"
#include "src/store/configs.hpp"
#include "src/store/db.hpp"
#include "testing/http_server.hpp"
#include "testing/least_squares.hpp"
#include "testing/model_server.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace chat = tolm::ai_session::chat;

using tolm::testing::model_answer;

// The model in a child process: it writes its port to `out`, then answers until its parent closes `stop`;
// the size of each request's body goes back on `sizes`.
[[noreturn]] void run_model(int out, int stop, int sizes) {
    tolm::testing::ScriptedHttpServer model;
    std::atomic<int> call{0};
    model.on("POST", "*", [&](const tolm::testing::RecordedRequest& request) {
        const json body = json::parse(request.body, nullptr, false);
        const std::uint64_t size = request.body.size();
        (void)!::write(sizes, &size, sizeof size);
        const bool after_tool = body.is_object() && body.contains("messages") &&
                                body["messages"].is_array() && !body["messages"].empty() &&
                                body["messages"].back().is_object() &&
                                body["messages"].back().value("role", "") == "tool";
        const std::string n = std::to_string(++call);
        const std::string answer =
            after_tool ? model_answer({"第 " + n + " 轮：", "分流正常。"})
                       : model_answer({"先看一下。"},
                                      {{"id", "call_" + n}, {"name", "RouteGet"}, {"input", json::object()}});
        return tolm::testing::ScriptedResponse::sse(answer, {}, 0ms);
    });
    const std::uint16_t port = model.port();
    (void)!::write(out, &port, sizeof port);
    char byte = 0;
    (void)!::read(stop, &byte, 1);
    model.stop();
    std::_Exit(0);
}

struct Reading {
    int turn = 0;
    double in_use_kb = 0, held_kb = 0, rss_kb = 0, request_kb = 0;
};

Reading read_now(int turn, std::uint64_t request_bytes) {
    const struct mallinfo2 m = ::mallinfo2();
    return Reading{turn, static_cast<double>(m.uordblks + m.hblkhd) / 1024,
                   static_cast<double>(m.arena + m.hblkhd) / 1024,
                   static_cast<double>(tolm::testing::proc_status_field("VmRSS")),
                   static_cast<double>(request_bytes) / 1024};
}

// The least-squares slope of `of` over the readings from turn `from` on, per turn.
template <class Of>
double slope(const std::vector<Reading>& readings, int from, Of of) {
    tolm::testing::LeastSquares fit;
    for (const auto& r : readings)
        if (r.turn >= from)
            fit.add(r.turn, of(r));
    return fit.slope().value_or(NAN);
}

int setting(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
    if (std::getenv("GLIBC_TUNABLES") == nullptr) {
        mallopt(M_ARENA_MAX, 2);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
    const int turns = setting("TOLM_CONVERSATION_TURNS", 1000);
    const int every = setting("TOLM_CONVERSATION_EVERY", 50);
    const int rounds = setting("TOLM_CONVERSATION_ROUNDS", 0);

    int port_pipe[2], stop_pipe[2], size_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0 ||
        ::pipe2(size_pipe, O_CLOEXEC) != 0)
        return 1;
    const pid_t model = ::fork();
    if (model == 0) {
        ::close(stop_pipe[1]);
        run_model(port_pipe[1], stop_pipe[0], size_pipe[1]);
    }
    ::close(stop_pipe[0]);
    ::close(size_pipe[1]);
    std::uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port)
        return 1;
    // The request sizes as they come.
    std::atomic<std::uint64_t> last_request{0};
    std::thread sizes([&] {
        std::uint64_t size = 0;
        while (::read(size_pipe[0], &size, sizeof size) == sizeof size)
            last_request = size;
    });

    const tolm::testing::TempDir dir;
    const tolm::testing::ScopedEnv engine_home("OSTREL_HOME", (dir.path() / "engine").c_str());
    const tolm::testing::ScopedEnv home("HOME", dir.path().c_str());
    {
        auto opened = tolm::store::Store::open_file(dir.path() / "store");
        if (!opened) {
            std::fprintf(stderr, "the store did not open\n");
            return 1;
        }
        tolm::store::GLOBAL.set(std::make_shared<tolm::store::Store>(std::move(*opened)));
        auto guard = tolm::store::GLOBAL.get()->conn();
        if (!tolm::store::configs::create(
                *guard, tolm::store::configs::NewConfig{"cfg_soak", "soak", "system_proxy", "direct",
                                                        json::object(), json::array(), std::nullopt}) ||
            !tolm::store::configs::activate(*guard, "cfg_soak")) {
            std::fprintf(stderr, "the profile was not made\n");
            return 1;
        }
    }

    // The sink counts the events and tells the request's end.
    std::mutex mu;
    std::condition_variable cv;
    std::string ended;
    std::uint64_t events = 0;
    const tolm::base::SystemClock clock;
    chat::ChatEnv env;
    env.state = std::make_shared<tolm::ai_session::AiState>(tolm::ai_services::LlmCredentials{
        "loopback", "openai", "sk-loopback", "http://127.0.0.1:" + std::to_string(port), "loopback-model"});
    env.sessions_dir = dir.path() / "sessions";
    env.session_env = [&] {
        auto s = tolm::ai_session::SessionEnv::process();
        s.sink = [&](tolm::base::UiEvent event, json payload) {
            std::lock_guard lock(mu);
            ++events;
            if (event.name() == "ai-request-end") {
                ended = payload.value("request_id", "");
                cv.notify_all();
            }
        };
        s.clock = &clock;
        s.data_dir = dir.path() / "data";
        s.language = "zh";
        return s;
    };

    const auto held_conversations = [&] {
        std::lock_guard lock(env.state->sessions_mu);
        return env.state->sessions.size();
    };
    std::vector<Reading> readings;
    const auto started = std::chrono::steady_clock::now();
    for (int turn = 1; turn <= turns; ++turn) {
        const std::string session_id =
            rounds > 0 ? "chat_soak_" + std::to_string((turn - 1) / rounds) : std::string("chat_soak");
        const auto answer = chat::send_message_for_state(
            env, session_id, "第 " + std::to_string(turn) + " 轮：看看分流", false, std::nullopt);
        if (!answer) {
            // The slot of the turn before is freed just before its end is told: try again shortly.
            if (answer.error().dump().find("BUSY") != std::string::npos) {
                std::this_thread::sleep_for(1ms);
                --turn;
                continue;
            }
            std::fprintf(stderr, "turn %d: %s\n", turn, answer.error().dump().c_str());
            return 1;
        }
        const auto request_id = (*answer)["request_id"].get<std::string>();
        {
            std::unique_lock lock(mu);
            if (!cv.wait_for(lock, 60s, [&] { return ended == request_id; })) {
                std::fprintf(stderr, "turn %d did not end\n", turn);
                return 1;
            }
        }
        if (turn == 1 || turn % every == 0) {
            // The turn's thread finishes after its end event: give it that moment.
            std::this_thread::sleep_for(20ms);
            readings.push_back(read_now(turn, last_request));
            const auto& r = readings.back();
            std::printf(
                "turn %5d  heap in use %9.1f KB  held %9.1f KB  RSS %9.1f KB  request %7.1f KB  "
                "conversations held %zu\n",
                turn, r.in_use_kb, r.held_kb, r.rss_kb, r.request_kb, held_conversations());
            std::fflush(stdout);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const int from = turns / 5;
    const std::string conversations = rounds > 0
                                          ? "a new conversation every " + std::to_string(rounds) + " turns"
                                          : std::string("one conversation");
    std::printf(
        "\nconversation memory: %d turns, %s, %.1f s, %llu events, %zu conversations held at the end\n",
        turns, conversations.c_str(), seconds, static_cast<unsigned long long>(events), held_conversations());
    std::printf(
        "growth per turn after turn %d (KB): heap in use %.2f, heap held %.2f, RSS %.2f; the request "
        "itself %.2f\n",
        from, slope(readings, from, [](const Reading& r) { return r.in_use_kb; }),
        slope(readings, from, [](const Reading& r) { return r.held_kb; }),
        slope(readings, from, [](const Reading& r) { return r.rss_kb; }),
        slope(readings, from, [](const Reading& r) { return r.request_kb; }));

    ::close(stop_pipe[1]);
    ::waitpid(model, nullptr, 0);
    sizes.join();
    // The sessions' threads may still hold the store: leave without tearing the process's globals down.
    std::fflush(stdout);
    std::_Exit(0);
}
