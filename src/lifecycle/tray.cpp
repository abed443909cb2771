#include "src/lifecycle/tray.hpp"

#include <algorithm>
#include <random>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/lifecycle/quit.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::lifecycle {

namespace {

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0)
        return std::to_string(d.count() / 1000) + "s";
    return std::to_string(d.count()) + "ms";
}

std::string optional_text(const std::optional<runtime::RuntimeState>& s) {
    return s ? "Some(" + std::string(runtime::to_string(*s)) + ")" : "None";
}

std::string optional_text(const std::optional<bool>& b) {
    return b ? (*b ? "Some(true)" : "Some(false)") : "None";
}

std::string optional_text(const std::optional<TrayState>& s) {
    return s ? "Some(" + std::string(name(*s)) + ")" : "None";
}

// Reads the supervisor's state on the blocking pool, waiting at most `bound`.
std::optional<runtime::RuntimeState> read_state(const std::shared_ptr<runtime::RuntimeManager>& supervisor,
                                                std::chrono::milliseconds bound) {
    auto task = base::spawn_blocking([supervisor] { return runtime::status(supervisor).state; });
    auto state = task.join(bound);
    if (!state)
        return std::nullopt;
    return *state;
}

void set_tray_icon(const AppHandle& app, TrayState state) {
    if (!app->has_tray(kTrayId)) {
        base::log::warn(kTarget, "托盘句柄缺失 id={}，{} 没能画上去", kTrayId, name(state));
        return;
    }
    if (auto set = app->set_tray_image(kTrayId, std::string(tray_image(state)), true); !set)
        base::log::warn(kTarget, "更新托盘图标失败 {}：{}", name(state), set.error());
    else
        base::log::debug(kTarget, "托盘图标已更新 {}", name(state));
}

struct Loop {
    AppHandle app;
    std::shared_ptr<runtime::RuntimeManager> supervisor;
    std::shared_ptr<TunSession> tun;
    TrayTimings timings;

    std::optional<TrayState> last_shown;
    std::optional<runtime::RuntimeState> manager_state;
    std::optional<bool> tun_running;
    bool probe_in_flight = false;
    std::optional<std::chrono::steady_clock::time_point> probe_started_at;
    bool probe_wanted = false;
    bool events_open = true;
    std::chrono::steady_clock::time_point next_poll;

    base::Sender<bool> probe_tx;
    base::Receiver<bool> probe_rx;

    void kick_probe() {
        (void)base::spawn_blocking([tun = tun, tx = probe_tx]() mutable { (void)tx.send(tun->running()); });
    }

    void update_icon(TrayState state) {
        auto task = base::spawn_blocking([app = app, state] { set_tray_icon(app, state); });
        auto done = task.join(timings.bound);
        if (done)
            return;
        if (done.error().kind == base::TaskErrorKind::timed_out)
            base::log::warn(kTarget, "托盘：更新图标超过 {} 未完成（主线程可能被占用），状态={}",
                            seconds_text(timings.bound), name(state));
        else
            base::log::warn(kTarget, "托盘：更新图标的线程异常结束：{}", done.error().message);
    }

    void apply() {
        const auto derived = derive_tray_state(manager_state, tun_running);
        if (!derived || derived == last_shown)
            return;
        const auto level =
            *derived == TrayState::Connected ? base::log::Level::Info : base::log::Level::Debug;
        base::log::log_at(level, kTarget, "托盘状态变化 {} → {}（来源 manager={} tun_running={}）",
                          optional_text(last_shown), name(*derived), optional_text(manager_state),
                          optional_text(tun_running));
        last_shown = derived;
        update_icon(*derived);
    }

    void run(runtime::RuntimeEventReceiver events) {
        base::log::info(kTarget, "托盘状态循环启动 id={}", kTrayId);
        manager_state = read_state(supervisor, timings.bound);
        if (!manager_state)
            base::log::warn(kTarget, "托盘：启动读运行时状态超过 {}，先按未连接画",
                            seconds_text(timings.bound));
        kick_probe();
        probe_in_flight = true;
        if (auto first = probe_rx.recv(timings.bound)) {
            tun_running = *first;
            probe_in_flight = false;
        } else {
            base::log::warn(kTarget, "托盘：启动 TUN 探测超过 {} 未返回，先按未连接画",
                            seconds_text(timings.bound));
        }
        next_poll = std::chrono::steady_clock::now() + timings.poll;
        apply();

        std::mt19937 shuffle(std::random_device{}());
        while (true) {
            if (probe_wanted && !probe_in_flight) {
                probe_wanted = false;
                probe_in_flight = true;
                probe_started_at = std::chrono::steady_clock::now();
                kick_probe();
            }
            std::vector<const base::Selectable*> sources;
            if (events_open)
                sources.push_back(&events);
            if (probe_in_flight)
                sources.push_back(&probe_rx);
            std::shuffle(sources.begin(), sources.end(), shuffle);
            auto deadline = next_poll;
            if (probe_started_at)
                deadline = std::min(deadline, *probe_started_at + timings.bound);
            auto ready = base::select(std::span<const base::Selectable* const>(sources), deadline);
            if (ready) {
                const auto* source = sources[*ready];
                if (source == &events)
                    on_event(events);
                else
                    on_probe();
            } else {
                const auto now = std::chrono::steady_clock::now();
                if (probe_started_at && now >= *probe_started_at + timings.bound) {
                    base::log::warn(kTarget, "托盘：TUN 状态探测超过 {} 仍未返回，先保持上一个图标",
                                    seconds_text(timings.bound));
                    probe_started_at.reset();
                }
                if (now >= next_poll)
                    on_poll();
            }
            apply();
        }
    }

    void on_event(runtime::RuntimeEventReceiver& events) {
        auto event = events.try_recv();
        if (event) {
            if (const auto* changed = event->as_state_changed()) {
                base::log::debug(kTarget, "托盘：收到状态事件 {} {} → {}", runtime::to_string(changed->event),
                                 runtime::to_string(changed->from), runtime::to_string(changed->to));
                manager_state = changed->to;
                probe_wanted = true;
            }
            return;
        }
        if (event.error().kind == base::RecvErrorKind::lagged) {
            base::log::warn(kTarget, "托盘：漏掉 {} 条事件，改为直接读状态", event.error().skipped);
            probe_wanted = true;
            next_poll = std::chrono::steady_clock::now();
        } else if (event.error().kind == base::RecvErrorKind::closed) {
            base::log::warn(kTarget, "托盘：运行时事件流已关闭，只剩兜底轮询");
            events_open = false;
            next_poll = std::chrono::steady_clock::now();
        }
    }

    void on_probe() {
        auto answer = probe_rx.try_recv();
        if (!answer)
            return;
        probe_in_flight = false;
        probe_started_at.reset();
        if (tun_running != *answer)
            base::log::debug(kTarget, "托盘：TUN running {} → {}", optional_text(tun_running), *answer);
        tun_running = *answer;
    }

    void on_poll() {
        next_poll = std::chrono::steady_clock::now() + timings.poll;
        if (auto state = read_state(supervisor, timings.bound))
            manager_state = state;
        else
            base::log::warn(kTarget, "托盘：读运行时状态超过 {}，保持上一个图标",
                            seconds_text(timings.bound));
        probe_wanted = true;
    }
};

}  // namespace

std::string_view name(TrayState state) {
    switch (state) {
        case TrayState::Idle:
            return "Idle";
        case TrayState::Connected:
            return "Connected";
        case TrayState::Error:
            return "Error";
    }
    return "Idle";
}

std::optional<TrayState> derive_tray_state(std::optional<runtime::RuntimeState> supervisor,
                                           std::optional<bool> tun_running) {
    if (tun_running == true)
        return TrayState::Connected;
    if (!supervisor)
        return std::nullopt;
    switch (*supervisor) {
        case runtime::RuntimeState::Running:
        case runtime::RuntimeState::Degraded:
            return TrayState::Connected;
        case runtime::RuntimeState::Failed:
            return TrayState::Error;
        default:
            return TrayState::Idle;
    }
}

void on_tray_menu(const AppHandle& app, const Parts& parts, const std::string& id) {
    if (id == kTrayShow)
        show_main_window(app);
    else if (id == kTrayQuit)
        request_quit(app, parts, QuitRoute::Tray);
}

shell::ShellResult<void> setup_tray(AppHandle app, Parts parts, TrayTimings timings) {
    shell::TraySpec spec;
    spec.id = kTrayId;
    spec.png = std::string(tray_image(TrayState::Idle));
    spec.template_image = true;
    spec.menu = {shell::MenuItem::custom(kTrayShow, "显示 Tolm"), shell::MenuItem::custom(kTrayQuit, "退出")};
    spec.menu_on_left_click = true;
    if (auto created = app->create_tray(std::move(spec)); !created)
        return created;
    app->add_menu_handler([app, parts](const std::string& id) { on_tray_menu(app, parts, id); });
    spawn_tray_state_loop(app, parts.supervisor, parts.tun, timings);
    return {};
}

void spawn_tray_state_loop(AppHandle app, std::shared_ptr<runtime::RuntimeManager> supervisor,
                           std::shared_ptr<TunSession> tun, TrayTimings timings) {
    auto events = supervisor->subscribe();
    (void)base::spawn([app = std::move(app), supervisor = std::move(supervisor), tun = std::move(tun),
                       timings, events = std::move(events)]() mutable {
        auto [tx, rx] = base::channel<bool>(1);
        Loop loop;
        loop.app = app;
        loop.supervisor = supervisor;
        loop.tun = tun;
        loop.timings = timings;
        loop.probe_tx = std::move(tx);
        loop.probe_rx = std::move(rx);
        try {
            loop.run(std::move(events));
        } catch (...) {
            base::log::error(kTarget, "托盘状态循环因 panic 退出，图标将停住不再更新");
        }
    });
}

}  // namespace tolm::lifecycle
