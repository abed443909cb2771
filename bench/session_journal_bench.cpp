// The session journal's costs. history_diff over 5,000 messages (what every sync pays: one fingerprint per
// message) against one compact write of the same list (what rewriting the whole session each time would
// cost); appending one message to a journal (one write and one fsync) against a bare write and fsync of the
// same line, as p50/p99 latencies; and the opening replay of a 200 MB journal, with its time and the peak
// resident memory it adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "engine/core/session_journal.hpp"
#include "testing/proc_status.hpp"
#include "testing/temp_home.hpp"

namespace {

using namespace ostrel::core;
namespace fs = std::filesystem;

// Even indices give a user question, odd ones an assistant answer with a tool call and a uuid.
// `size` is the filler's length alone; the text is longer by its prefix.
Message message(std::size_t i, std::size_t size) {
    if (i % 2 == 0)
        return Message::user("question " + std::to_string(i) + ": " + std::string(size, 'q'));
    Message m = Message::assistant(
        {ContentBlock::text("answer " + std::to_string(i) + " " + std::string(size, 'a')),
         ContentBlock::ToolUse{
             "toolu_" + std::to_string(i), "Bash", {{"command", "ls -la"}, {"timeout", 120}}, {}}});
    m.uuid = "uuid-" + std::to_string(i);
    return m;
}

// Built on the first call and then shared, so the diff and the full write are measured over the
// same messages.
const std::vector<Message>& conversation() {
    static const std::vector<Message> list = [] {
        std::vector<Message> out;
        // The filler runs from 200 to 1999 characters and is the same in every run: message 48
        // gets 200 + 1776 = 1976, and message 49 wraps round to 200 + 13 = 213.
        for (std::size_t i = 0; i < 5000; ++i)
            out.push_back(message(i, 200 + (i * 37) % 1800));
        return out;
    }();
    return list;
}

void BM_HistoryDiff5000(benchmark::State& state) {
    const auto& list = conversation();
    std::vector<const Message*> live;
    std::vector<std::uint64_t> journal;
    // `live` points into the static list, which outlives the benchmark. The journal's hashes come
    // from the same messages, so the diff finds both sides equal along their whole length; making
    // these hashes is not timed.
    for (const auto& m : list) {
        live.push_back(&m);
        journal.push_back(message_hash(m));
    }
    for (auto _ : state) {
        HistoryDiff d = history_diff(journal, live);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_HistoryDiff5000)->Unit(benchmark::kMillisecond);

void BM_CompactWriteOfTheList5000(benchmark::State& state) {
    const auto& list = conversation();
    std::string out;
    for (auto _ : state) {
        // Emptied on each pass so that the text does not pile up; `bytes` below is therefore the
        // size of one list.
        out.clear();
        (void)write_compact(list, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(out.size());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(list.size()));
}
BENCHMARK(BM_CompactWriteOfTheList5000)->Unit(benchmark::kMillisecond);

// Sorts the caller's samples in place and sets no counters when there are none. With 2000 samples,
// p50 is the one at index 1000 and p99 the one at index 1980.
void report_latencies(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_AppendOneMessage(benchmark::State& state) {
    tolm::testing::TempDir dir;
    auto journal = SessionJournal::create(SessionMeta{}, dir.path(), "bench");
    // The journal already holds 100 messages before timing starts, so no sample includes writing
    // the first batch.
    std::vector<Message> list(conversation().begin(), conversation().begin() + 100);
    (void)journal->sync_messages(list);
    std::vector<double> micros;
    std::size_t i = list.size();
    for (auto _ : state) {
        // Built before the clock is read, so the percentiles cover the sync alone, though the
        // benchmark's own time includes this. The list grows by one per pass, to 2100 after 2000
        // passes, and each sync is handed all of it.
        list.push_back(message(i++, 600));
        const auto start = std::chrono::steady_clock::now();
        auto r = journal->sync_messages(list);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (!r)
            state.SkipWithError("sync failed");
    }
    report_latencies(state, micros);
}
BENCHMARK(BM_AppendOneMessage)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_BareWriteAndFsync(benchmark::State& state) {
    tolm::testing::TempDir dir;
    const int fd =
        ::open((dir.path() / "bare.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::vector<double> micros;
    // Starts where the journal benchmark does, with the same filler length, so both write the same
    // sequence of messages.
    std::size_t i = 100;
    for (auto _ : state) {
        // Encoding stays outside the measured span; what is left is the write and the fsync.
        std::string line;
        (void)encode_line(i, Entry{Entry::MessageEntry{MessageSlot::own(message(i, 600))}}, line);
        ++i;
        const auto start = std::chrono::steady_clock::now();
        // A short write counts as a failure, and fsync runs only after a complete write.
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
            state.SkipWithError("write failed");
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    report_latencies(state, micros);
}
BENCHMARK(BM_BareWriteAndFsync)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_Replay200MB(benchmark::State& state) {
    tolm::testing::TempDir dir;
    const fs::path path = dir.path() / "big.jsonl";
    {
        // The inner scope closes the stream, which flushes its buffer, before the file is scanned.
        std::ofstream out(path, std::ios::binary);
        std::string line;
        std::uint64_t seq = 0;
        std::size_t i = 0;
        // The size is checked before each line, so the file ends at or just past 200 MiB, by less
        // than one line. With 8000 characters of filler a line, that takes at most some 26,000
        // messages.
        while (fs::exists(path) && static_cast<std::uint64_t>(out.tellp()) < 200ull * 1024 * 1024) {
            line.clear();
            (void)encode_line(++seq, Entry{Entry::MessageEntry{MessageSlot::own(message(i++, 8000))}}, line);
            out << line;
        }
    }
    for (auto _ : state) {
        // The temporary stream closes at the end of this statement, so the reset has reached the
        // kernel before VmRSS is read below.
        std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
        const long before = tolm::testing::proc_status_field("VmRSS");
        ConversationSession session = ConversationSession::create("");
        // Each entry is moved into the session as it is read, so the time covers both the scan and
        // rebuilding the conversation.
        auto valid = scan_journal_each(path, [&](std::uint64_t, Entry e) { apply(session, std::move(e)); });
        if (!valid)
            state.SkipWithError("scan failed");
        // Set anew on each pass, so the counters show the last of the three replays. Both /proc
        // fields are in kB, hence the division by 1024.
        state.counters["messages"] = static_cast<double>(session.messages.size());
        state.counters["peak_rss_added_MiB"] =
            static_cast<double>(tolm::testing::proc_status_field("VmHWM") - before) / 1024.0;
    }
    state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_Replay200MB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
