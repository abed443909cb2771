#include "platform/standin/standin.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/fs.hpp"
#include "base/write_all.hpp"
#include "platform/networksetup/state.hpp"

namespace tolm::platform::standin {

namespace {

std::optional<FaultAction> action_named(const nlohmann::json& value) {
    if (!value.is_string())
        return std::nullopt;
    const auto& word = value.get_ref<const std::string&>();
    if (word == "hang")
        return FaultAction::Hang;
    if (word == "fail")
        return FaultAction::Fail;
    if (word == "no_effect")
        return FaultAction::NoEffect;
    return std::nullopt;
}

// Only a readable action is required. Other members of the wrong type are ignored and keep their
// defaults, so a fault with a text "exit_code" still exits with 1, and one without a usable
// "times" fires without limit.
std::optional<Fault> read_fault(const nlohmann::json& f) {
    if (!f.is_object())
        return std::nullopt;
    const auto action = action_named(f.value("action", nlohmann::json()));
    if (!action)
        return std::nullopt;
    Fault fault;
    fault.action = *action;
    if (auto v = f.find("verb"); v != f.end() && v->is_string())
        fault.verb = v->get<std::string>();
    if (auto m = f.find("message"); m != f.end() && m->is_string())
        fault.message = m->get<std::string>();
    if (auto c = f.find("exit_code"); c != f.end() && c->is_number_integer())
        fault.exit_code = c->get<int>();
    if (auto t = f.find("times"); t != f.end() && t->is_number_integer() && t->get<std::int64_t>() >= 0)
        fault.times = static_cast<std::uint32_t>(t->get<std::int64_t>());
    return fault;
}

}  // namespace

std::optional<Fault> take_fault(nlohmann::json& state, std::string_view verb, bool& counted) {
    counted = false;
    if (!state.is_object())
        return std::nullopt;
    auto faults = state.find("faults");
    if (faults == state.end() || !faults->is_array())
        return std::nullopt;
    // The first match wins and ends the search, so the order in the file decides between faults
    // that fit the same verb.
    for (std::size_t i = 0; i < faults->size(); ++i) {
        auto fault = read_fault((*faults)[i]);
        if (!fault || (fault->verb && *fault->verb != verb))
            continue;
        if (fault->times) {
            // With "times" at 2, the first call writes 1 back and the second erases the entry.
            // Erasing shifts the later entries, which does no harm because the loop returns right
            // after, and the returned fault is a copy.
            if (*fault->times <= 1)
                faults->erase(i);
            else
                (*faults)[i]["times"] = *fault->times - 1;
            counted = true;
        }
        return fault;
    }
    return std::nullopt;
}

Answer fault_answer(const Fault& fault) {
    Answer a;
    a.err = fault.message.empty() ? std::string() : fault.message + "\n";
    a.status = fault.exit_code;
    return a;
}

fs::path state_dir() {
    return networksetup::state_dir();
}

// A variable that is set but empty counts as not named.
bool state_dir_named() {
    const char* dir = std::getenv(networksetup::kStateDirVar);
    return dir != nullptr && *dir != '\0';
}

base::Result<StateFile, std::string> StateFile::open(const std::string& name) {
    const fs::path dir = state_dir();
    std::error_code ec;
    // The error code is not looked at here: if the directory could not be made, opening the lock
    // file fails and reports it.
    fs::create_directories(dir, ec);
    const fs::path lock_path = dir / (name + ".lock");
    // The lock sits on a file of its own, so replacing the JSON file in save() does not disturb
    // it. O_CLOEXEC keeps the descriptor out of programs this process executes, which would
    // otherwise hold the lock open after release().
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        if (fd >= 0)
            ::close(fd);
        return base::err("cannot lock " + lock_path.string());
    }
    const fs::path file = dir / (name + ".json");
    nlohmann::json data;
    auto text = base::read_file(file);
    if (text) {
        data = nlohmann::json::parse(*text, nullptr, false);
        // No StateFile owns the descriptor yet, so the error paths from here on must close it
        // themselves.
        if (data.is_discarded()) {
            ::close(fd);
            return base::err("cannot read " + file.string() + ": not JSON");
        }
    } else if (text.error() != std::errc::no_such_file_or_directory) {
        ::close(fd);
        return base::err("cannot read " + file.string() + ": " + text.error().message());
    }
    return StateFile(file, fd, std::move(data));
}

// The source's descriptor becomes -1, so its destructor does not close the lock that has moved
// here.
StateFile::StateFile(StateFile&& o) noexcept
    : file_(std::move(o.file_)), lock_fd_(std::exchange(o.lock_fd_, -1)), data_(std::move(o.data_)) {}

StateFile& StateFile::operator=(StateFile&& o) noexcept {
    if (this != &o) {
        // The lock held so far is dropped before its descriptor is overwritten, or it would leak
        // and stay locked. The self-assignment test keeps this from closing the very lock being
        // moved.
        release();
        file_ = std::move(o.file_);
        lock_fd_ = std::exchange(o.lock_fd_, -1);
        data_ = std::move(o.data_);
    }
    return *this;
}

StateFile::~StateFile() {
    release();
}

base::Result<void, std::string> StateFile::save() {
    auto written = base::write_file_atomic(file_, data_.dump(2) + "\n");
    if (!written)
        return base::err(base::io_error_text(written.error()));
    return {};
}

// Closing the descriptor gives up the flock. Resetting it to -1 makes a second call harmless, as
// when the destructor runs after an explicit release. A save() after this point would write
// without the lock.
void StateFile::release() {
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
    lock_fd_ = -1;
}

int finish(const Answer& answer) {
    (void)base::write_all(1, answer.out);
    (void)base::write_all(2, answer.err);
    return answer.status;
}

namespace {
// Who ran the tool, read at load: a parent that is gone by the time a hang begins has left it to another.
const pid_t g_parent_at_start = ::getppid();
}  // namespace

std::optional<int> act_on_fault(const Fault& fault, StateFile& file) {
    switch (fault.action) {
        case FaultAction::Hang:
            // The lock must go first: hang_forever does not return, so the destructor would not
            // run and later runs would wait in open().
            file.release();
            hang_forever();
        case FaultAction::Fail:
            file.release();
            return finish(fault_answer(fault));
        case FaultAction::NoEffect:
            break;
    }
    return std::nullopt;
}

void hang_forever() {
    // A hung tool lasts as long as the one that ran it: a caller killed while waiting leaves nothing behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. A parent lost before that shows
    // as a changed parent id, which is why this check comes second.
    if (::getppid() != g_parent_at_start)
        std::_Exit(1);
    // pause() returns after a handled signal, hence the loop.
    while (true)
        ::pause();
}

int broken(const char* tool, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", tool, message.c_str());
    return 1;
}

int run_tool(const char* tool, const std::optional<std::string>& verb,
             const std::function<Answer(StateFile& state, bool sticks)>& body) {
    auto file = StateFile::open(tool);
    if (!file)
        return broken(tool, file.error());
    bool sticks = true;
    if (verb) {
        bool counted = false;
        auto fault = take_fault(file->data(), *verb, counted);
        // The count-down is saved before the fault acts, because a hang or a failure leaves this
        // function without reaching the save at the end.
        if (counted) {
            if (auto saved = file->save(); !saved)
                return broken(tool, saved.error());
        }
        if (fault) {
            if (auto status = act_on_fault(*fault, *file))
                return *status;
            // The body still runs and its answer is printed, but whatever it changed in the state
            // is not written back.
            sticks = false;
        }
    }
    const Answer answer = body(*file, sticks);
    // Saving comes before the answer goes out, so a failed save is reported in place of an answer
    // that claims success.
    if (answer.changed && sticks) {
        if (auto saved = file->save(); !saved)
            return broken(tool, saved.error());
    }
    file->release();
    return finish(answer);
}

}  // namespace tolm::platform::standin
