// A program built with UndefinedBehaviorSanitizer that uses shared_ptr the same way: it carries its own copy
// of the control block's out-of-line release and exports it, and the library's call binds to that copy. The
// check then meets the library's control block, whose vtable has no type information, and reports an
// "invalid vptr" for it; built with testing/ubsan-ignorelist.txt, it does not.
#include <cstdio>
#include <memory>

extern "C" void drop_one();

int main() {
    auto own = std::make_shared<int>(3);
    const std::weak_ptr<int> watcher = own;
    own.reset();
    drop_one();
    std::puts("released without a report");
}
