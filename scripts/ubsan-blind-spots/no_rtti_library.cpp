// A shared library built as WebKit's are, without RTTI, that makes a shared_ptr and drops it while a weak
// reference is left, so that the release goes through the control block's out-of-line path.
#include <memory>

struct Held {
    int value = 1;
};

extern "C" void drop_one() {
    auto held = std::make_shared<Held>();
    const std::weak_ptr<Held> watcher = held;
    held.reset();
}
