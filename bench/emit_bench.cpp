// The cost of sending a UI event through the one channel (the envelope built by ui_event_payload, the stored
// application handle, the shell's emit serialising the payload as the web view receives it) against a bare
// JSON dump of the same payload, from 4 threads at once, as the assistant streams "message-chunk" events.
// Goal: the channel at most 2x the bare dump per event (and far above 5,000 events a second).
#include <benchmark/benchmark.h>

#include "platform/shell/context.hpp"
#include "src/app_commands/app_handle.hpp"

namespace {

using namespace tolm;
using nlohmann::json;

// A shell that only serialises what it is asked to send, as the page's bridge does.
class DumpingShell final : public shell::Shell {
  public:
    shell::ShellResult<shell::InstanceRole> claim_single_instance() override {
        return shell::InstanceRole::Primary;
    }
    void on_setup(std::function<void()>) override {}
    void on_close_requested(std::function<bool(const std::string&)>) override {}
    void on_exit_requested(std::function<bool(int)>) override {}
    void on_second_instance(std::function<void()>) override {}
    void set_invoke_handler(shell::InvokeHandler) override {}
    void add_menu_handler(shell::MenuHandler) override {}
    int run(shell::ShellContext) override { return 0; }
    void exit(int) override {}
    bool post_to_main(std::function<void()>) override { return false; }
    bool has_window(const std::string&) override { return true; }
    shell::ShellResult<void> show_window(const std::string&) override { return {}; }
    shell::ShellResult<void> hide_window(const std::string&) override { return {}; }
    shell::ShellResult<void> unminimize_window(const std::string&) override { return {}; }
    shell::ShellResult<void> focus_window(const std::string&) override { return {}; }
    shell::ShellResult<void> set_activation_policy(shell::ActivationPolicy) override { return {}; }
    shell::ShellResult<void> set_app_menu(std::vector<shell::Submenu>) override { return {}; }
    shell::ShellResult<void> create_tray(shell::TraySpec) override { return {}; }
    bool has_tray(const std::string&) override { return false; }
    shell::ShellResult<void> set_tray_image(const std::string&, std::string, bool) override { return {}; }
    void show_message_dialog(shell::MessageDialog, shell::DialogAnswer) override {}
    shell::ShellResult<void> emit(const std::string& event, const json& payload) override {
        auto text = payload.dump();
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(event);
        return {};
    }
    bool page_listens(const std::string&, const std::string&) override { return true; }
    shell::PageLoad page_load(const std::string&) override { return {}; }
    std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
};

const std::string kChunk = "连接已经恢复，出口 IP 没有变化。";

json chunk_fields() {
    return json{
        {"assistant_message_id", "msg_0123456789abcdef"}, {"chunk", kChunk}, {"request_id", "req_18f2a_42"}};
}

void BM_BareDump(benchmark::State& state) {
    for (auto _ : state) {
        json payload = chunk_fields();
        payload["contract_version"] = "2.32.0";
        payload["emitted_at"] = "2026-12-17T15:00:00Z";
        auto text = payload.dump();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Emit(benchmark::State& state) {
    if (state.thread_index() == 0 && !app_commands::app_handle::get())
        app_commands::app_handle::set(std::make_shared<DumpingShell>());
    for (auto _ : state)
        app_commands::app_handle::emit(base::UiEvents::kMessageChunk,
                                       app_commands::app_handle::ui_event_payload(chunk_fields()));
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BareDump)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Emit)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
