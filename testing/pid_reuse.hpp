// Processes for the tests that force a process's number onto another, as a busy machine may hand it out the
// moment the first has been reaped: a child started as a user of the test's choice, and one started with a
// number the test picks (root, in a pid namespace of the test's own, where the next number can be set).
#pragma once

#include <sys/types.h>

#include <functional>

namespace tolm::testing {

// A child of this process as `uid` (with that group and no others) running `body`; it ends when `body`
// returns, or with status 126 when it could not become the user, and is killed when this process ends (not
// when the thread that called this does). Its pid (-1 when no child could be made).
pid_t fork_as(uid_t uid, const std::function<void()>& body);

// A child of this process as `uid` that does nothing until it is ended, made the next process of this pid
// namespace after `number` - 1 was handed out, so that it has `number` (tried again a few times when another
// process was started meanwhile): its pid, for the caller to compare.
pid_t idle_process_numbered(pid_t number, uid_t uid);

}  // namespace tolm::testing
