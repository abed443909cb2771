// The networksetup stand-in: the verbs and output lines of the system tool, on the model kept in the platform
// state directory (see README.md). Runs are serialised by a lock file beside the state.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/networksetup/gnome.hpp"
#include "platform/networksetup/state.hpp"
#include "platform/networksetup/tool.hpp"

namespace ns = tolm::platform::networksetup;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "networksetup: %s\n", message.c_str());
    return 1;
}

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Who ran the tool: a hang below ends with it, and a parent gone before the hang begins left it behind.
    const pid_t parent_at_start = ::getppid();
    std::vector<std::string> args(argv + 1, argv + argc);
    const auto dir = ns::state_dir();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const auto lock_path = dir / "networksetup.lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0)
        return fail("cannot lock " + lock_path.string());

    const bool desktop = std::getenv(ns::kStateDirVar) == nullptr;
    const auto file = dir / ns::kStateFile;
    auto loaded = ns::load_state(file, desktop && ns::gnome::available());
    if (!loaded)
        return fail(loaded.error());
    ns::State state = std::move(*loaded);
    bool save = false;

    // A batch is answered command by command, each with the faults that match it.
    const bool batch = !args.empty() && args[0] == ns::kBatchVerb;
    ns::Answer answer;
    if (auto fault = batch ? std::nullopt : ns::take_fault(state, args)) {
        if (fault->action != ns::FaultAction::Hang)
            answer = ns::fault_answer(*fault);
        answer.faults_used = fault->times.has_value();
        answer.hang = fault->action == ns::FaultAction::Hang;
    } else {
        if (state.gsettings) {
            auto seen = ns::gnome::read();
            if (!seen)
                return fail(seen.error());
            if (!state.gnome_seen || *state.gnome_seen != *seen) {
                ns::gnome::import_into(state, *seen);
                state.gnome_seen = *seen;
                save = true;
            }
        }
        answer = batch ? ns::run_batch(state, args) : ns::run_verb(state, args);
        if (answer.changed) {
            save = true;
            if (state.gsettings) {
                if (auto target = ns::gnome::derive(state)) {
                    auto written = ns::gnome::write(*target);
                    if (!written)
                        return fail(written.error());
                    state.gnome_seen = *written;
                }
            }
        }
    }
    save = save || answer.faults_used;
    if (save) {
        if (auto saved = ns::save_state(file, state); !saved)
            return fail(saved.error());
    }
    ::close(lock_fd);
    if (answer.hang) {
        // A hung run lasts as long as the one that ran it: a caller killed while waiting leaves nothing
        // behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent_at_start)
            return 1;
        while (true)
            ::pause();
    }
    write_all(1, answer.out);
    write_all(2, answer.err);
    return answer.status;
}
