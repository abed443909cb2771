/*
 * Ends the application in a fixed order and lets the user decide when the system proxy cannot be
 * given back. start_shutdown_with moves the work to the blocking pool, where run_shutdown calls
 * perform_shutdown: success goes on to finish_shutdown, an error to the failure dialog. The
 * dialog's answer starts the sequence again, forces the clean-up or abandons the quit, and the
 * endpoint travels along so that a retry checks the same address. The restart target is shared
 * under a mutex and must be set before restart_process can succeed.
 */
#include "src/lifecycle/shutdown.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "src/config/validate.hpp"
#include "src/proxy/controller.hpp"
#include "src/supervisor/manager.hpp"
#include "src/supervisor/manager_probe.hpp"
#include "src/supervisor/manager_stop.hpp"

namespace tolm::lifecycle {

namespace {

// Guards g_program and g_argv. restart_process copies both under it and works on the copies, so
// the lock is not held across execv.
std::mutex g_restart_mu;
std::filesystem::path g_program;
std::vector<std::string> g_argv;

void call_hook(const RestartHook& hook) {
    if (hook && *hook)
        (*hook)();
}

void ask_proxy_failure(AppHandle app, Parts parts, std::optional<proxy::Endpoint> endpoint, ExitIntent intent,
                       RestartHook hook, const std::string& reason);

void run_shutdown(AppHandle app, Parts parts, std::optional<proxy::Endpoint> endpoint, ExitIntent intent,
                  RestartHook hook) {
    // `endpoint` is filled in by reference, so a failure after it was read hands the known address
    // on to the dialog and from there to a retry.
    auto done = perform_shutdown(parts, endpoint);
    if (done) {
        finish_shutdown(app, parts, intent, hook);
        return;
    }
    base::log::warn(kTarget, "退出已中止：{}", done.error());
    show_main_window(app);
    ask_proxy_failure(std::move(app), std::move(parts), std::move(endpoint), intent, std::move(hook),
                      done.error());
}

// Runs when the dialog ends with neither button. The speed-test core and TUN have been stopped by
// then, but the supervisor needs no reopen: perform_shutdown returns its errors before it reaches
// runtime::close.
void abandon_shutdown(const AppHandle& app, const Parts& parts, const RestartHook& hook) {
    QUITTING.store(false);
    EXIT_PROMPT_OPEN.store(false);
    // Asks the platform for the proxy's real state, as the failed attempt may or may not have
    // withdrawn it. A failed query and an absent proxy both count as not enabled.
    auto current = parts.controller->platform().current();
    const bool enabled = current && current->has_value();
    runtime::set_system_proxy_enabled(parts.supervisor, enabled);
    call_hook(hook);
    hide_main_window(app);
}

void ask_proxy_failure(AppHandle app, Parts parts, std::optional<proxy::Endpoint> endpoint, ExitIntent intent,
                       RestartHook hook, const std::string& reason) {
    shell::MessageDialog dialog;
    dialog.title = kProxyFailureTitle;
    dialog.message = proxy_failure_message(reason);
    dialog.kind = shell::DialogKind::Error;
    dialog.ok_label = kRetryButton;
    dialog.cancel_label = kForceQuitButton;
    if (app->has_window(shell::kMainWindow))
        dialog.parent = shell::kMainWindow;
    // The handler captures copies because the answer may come after this function has returned. A
    // dialog closed without a button gives an empty optional, which equals neither label and so
    // lands in abandon_shutdown.
    auto answer =
        dialog_answer(app, [parts, endpoint, intent, hook](AppHandle app, std::optional<std::string> button) {
            if (button == kRetryButton) {
                start_shutdown_with(app, parts, endpoint, intent, hook);
            } else if (button == kForceQuitButton) {
                force_cleanup(parts);
                finish_shutdown(app, parts, intent, hook);
            } else {
                abandon_shutdown(app, parts, hook);
            }
        });
    app->show_message_dialog(std::move(dialog), std::move(answer));
}

}  // namespace

std::string proxy_failure_message(const std::string& reason) {
    return "网络尚未恢复，退出会导致断网。\n\n" + reason +
           "\n\n请重试；只有确认可以断网时才选择「强制退出」。";
}

void start_shutdown_with(AppHandle app, Parts parts, std::optional<proxy::Endpoint> endpoint,
                         ExitIntent intent, RestartHook hook) {
    // The flag is already true when a retry comes through here, so the old value is ignored.
    QUITTING.exchange(true);
    base::log::info(kTarget, "进入退出流程（{}）：撤代理 → 停运行时 → 清明文配置", name(intent));
    (void)base::spawn_blocking([app = std::move(app), parts = std::move(parts),
                                endpoint = std::move(endpoint), intent, hook = std::move(hook)]() mutable {
        try {
            run_shutdown(std::move(app), std::move(parts), std::move(endpoint), intent, std::move(hook));
        } catch (const std::exception& e) {
            base::log::error(kTarget, "panic: {}", e.what());
        }
    });
}

// Only the proxy steps can fail the sequence: reading the endpoint, withdrawing the proxy, and
// checking that it is out of use. Trouble with TUN, the core or the configurations does not stop
// the exit. The core is closed after the proxy check, since services still pointing at the local
// endpoint would lose their network once nothing listens there.
base::Result<void, std::string> perform_shutdown(const Parts& parts,
                                                 std::optional<proxy::Endpoint>& endpoint) {
    runtime::stop_probe(parts.supervisor);
    if (auto stopped = parts.tun->stop_with_deadline(10); !stopped)
        base::log::warn(kTarget, "退出时停止 TUN 失败（继续退出）：{}", stopped.error());
    else
        base::log::info(kTarget, "TUN 已停止");
    // Read on the first pass; a retry that already has the endpoint skips this. If it is still
    // empty afterwards, there is no address to check and the test after disable() is skipped.
    if (!endpoint) {
        auto applied = parts.controller->applied_endpoint();
        if (!applied)
            return base::err("读取代理备份失败：" + applied.error().display());
        endpoint = *applied;
    }
    if (auto disabled = parts.controller->disable(); !disabled)
        return base::err("撤销系统代理失败：" + disabled.error().display());
    base::log::info(kTarget, "系统代理已撤销");
    if (endpoint) {
        auto in_use = parts.controller->endpoint_in_use(*endpoint);
        if (!in_use)
            return base::err("校验系统代理失败：" + in_use.error().display());
        // A successful disable() is not enough: one service still on the endpoint aborts the quit.
        // The separator goes before each name but the first, so services A and B are reported as
        // "A、B".
        if (!in_use->empty()) {
            std::string names;
            for (const auto& service : *in_use)
                names += (names.empty() ? "" : "、") + service;
            return base::err(endpoint->text() + " 仍被这些网络服务使用：" + names);
        }
    }
    // Closed, not only stopped: a connect still on its way (the assistant's, a click) starts no core that
    // the ending process would leave behind.
    if (auto stopped = runtime::close(parts.supervisor); !stopped)
        base::log::warn(kTarget, "退出时停止运行时失败（启动回收会兜底）：{}", stopped.error().display());
    else
        base::log::info(kTarget, "运行时已停止");
    (void)config::validate::remove_all_profile_configs(parts.config_dir);
    base::log::info(kTarget, "退出清理完成");
    return {};
}

// Unlike perform_shutdown, this closes the core even when the proxy could not be withdrawn, so
// services may be left pointing at a dead endpoint. It is reached only through the dialog's force
// button.
void force_cleanup(const Parts& parts) {
    runtime::stop_probe(parts.supervisor);
    if (auto stopped = parts.tun->stop_with_deadline(10); !stopped)
        base::log::warn(kTarget, "强制退出时停止 TUN 失败：{}", stopped.error());
    if (auto disabled = parts.controller->disable(); !disabled)
        base::log::warn(kTarget, "强制退出时撤销系统代理失败：{}", disabled.error().display());
    if (auto stopped = runtime::close(parts.supervisor); !stopped)
        base::log::warn(kTarget, "强制退出时停止运行时失败：{}", stopped.error().display());
    (void)config::validate::remove_all_profile_configs(parts.config_dir);
}

// The hook is not called on Quit, nor when the restart succeeds, because the process image is then
// replaced. It runs only through carry_on, either from the posted task or here when the post was
// refused.
void finish_shutdown(const AppHandle& app, const Parts& parts, ExitIntent intent, const RestartHook& hook) {
    if (intent == ExitIntent::Quit) {
        app->exit(0);
        return;
    }
    // The application runs on: connects may start cores again.
    const auto carry_on = [supervisor = parts.supervisor, hook] {
        // Undoes the close made by the clean-up; without it the application would run on with a
        // supervisor that starts no core.
        runtime::reopen(supervisor);
        QUITTING.store(false);
        EXIT_PROMPT_OPEN.store(false);
        call_hook(hook);
    };
    const bool posted = app->post_to_main([carry_on] {
        // A successful restart never returns, so the lines after this call are the failure path.
        const std::string failure = restart_process();
        base::log::error(kTarget, "自动升级：重启失败：{}", failure);
        carry_on();
    });
    if (!posted) {
        base::log::error(kTarget, "自动升级：调度主线程重启失败：{}", "the event loop has stopped");
        carry_on();
    }
}

void restart_for_update(AppHandle app, Parts parts, RestartHook hook) {
    // A sequence already under way keeps its own intent; the hook tells the caller that this
    // restart is given up.
    if (QUITTING.load()) {
        base::log::warn(kTarget, "自动升级：退出流程已在运行，不重复进入");
        call_hook(hook);
        return;
    }
    // An update overrides a pending quit question: closing the slot wakes the flow that waits on
    // it, and the event tells the page to take the question down.
    quit_prompt().close();
    EXIT_PROMPT_OPEN.store(false);
    emit_quit_dismissed(app);
    start_shutdown_with(std::move(app), std::move(parts), std::nullopt, ExitIntent::Restart, std::move(hook));
}

void set_restart_target(std::filesystem::path program, std::vector<std::string> argv) {
    std::lock_guard lock(g_restart_mu);
    g_program = std::move(program);
    g_argv = std::move(argv);
}

std::filesystem::path restart_program() {
    std::lock_guard lock(g_restart_mu);
    return g_program;
}

std::string restart_process() {
    std::filesystem::path program;
    std::vector<std::string> argv;
    {
        std::lock_guard lock(g_restart_mu);
        program = g_program;
        argv = g_argv;
    }
    if (program.empty())
        return "no program to restart";
    base::log::info(kTarget, "重启：{}", program.string());
    // Flushed before execv, which discards whatever is still buffered in this process's memory.
    base::log::flush();
    // Nothing this process opened may leak into the new one: lock files, sockets, the log.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        // The directory stream has a descriptor of its own in the listing. It is left alone here
        // and closed by closedir.
        const int own = ::dirfd(fds);
        while (dirent* entry = ::readdir(fds)) {
            // The entries "." and ".." convert to 0 and are skipped by the `fd > 2` test together
            // with the standard streams; "7" gives 7 and is marked.
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own) {
                const int flags = ::fcntl(fd, F_GETFD);
                if (flags >= 0)
                    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
            }
        }
        ::closedir(fds);
    }
    // By convention the first argument is the program's name, so an empty list gets the path.
    if (argv.empty())
        argv.push_back(program.string());
    // These pointers refer to the buffers of the strings in `argv`, which must not be changed or
    // destroyed before execv.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    // execv finds the end of the list by this null pointer.
    args.push_back(nullptr);
    ::execv(program.c_str(), args.data());
    return std::strerror(errno);
}

void exit_process(int code) {
    // _exit skips the usual exit handlers, so the log has to be flushed by hand.
    base::log::flush();
    ::_exit(code);
}

}  // namespace tolm::lifecycle
