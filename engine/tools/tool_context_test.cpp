#include "engine/tools/tool_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "engine/core/base_names.hpp"
#include "engine/core/file_history.hpp"
#include "engine/tools/file_guard.hpp"
#include "engine/tools/tool_test_support.hpp"

namespace ostrel::tools {
namespace {

using core::PermissionDecision;
using test::QuestionAnswerer;

class ToolContextTest : public test::ToolFixture {};

// Roots and path placement, first with made-up directories where only the text matters, then with
// real ones where links and missing parts decide the answer.
TEST_F(ToolContextTest, PathsAndWorkspaceRoots) {
    auto ctx = context();
    ctx.working_dir = "/w";
    EXPECT_EQ(ctx.resolve_path("src/a.rs"), fs::path("/w/src/a.rs"));
    EXPECT_EQ(ctx.resolve_path("/etc/hosts"), fs::path("/etc/hosts"));
    EXPECT_EQ(ctx.workspace_roots(), (std::vector<fs::path>{"/w"}));
    // A directory that cannot be canonicalised stays in the list as given, after the working
    // directory.
    ctx.config.additional_dirs = {"/not/there"};
    EXPECT_EQ(ctx.workspace_roots(), (std::vector<fs::path>{"/w", "/not/there"}));

    // The deepest existing ancestor is canonicalised (a link leads where it points) and the rest appended; a
    // ".." below it is refused rather than guessed.
    auto real = context();
    fs::create_directories(workspace() / "sub");
    tolm::testing::TempDir outside;
    // The link's name lies in the workspace but its target does not, so a comparison of names
    // alone would give the wrong answer for "link/secret".
    fs::create_directory_symlink(outside.path(), workspace() / "link");
    EXPECT_TRUE(real.path_is_within_workspace(workspace() / "sub/new/file.txt"));
    // A relative path is placed under the context's working directory, not the process's.
    EXPECT_TRUE(real.path_is_within_workspace("sub/./x"));
    EXPECT_FALSE(real.path_is_within_workspace(workspace() / "link/secret"));
    EXPECT_FALSE(real.path_is_within_workspace(workspace() / "missing/../../etc/passwd"));
    // By text alone this would be the workspace itself. It is still refused, because what ".."
    // leads to is unknown while "missing" does not exist.
    EXPECT_FALSE(real.path_is_within_workspace(workspace() / "missing/.."));
    EXPECT_FALSE(real.path_is_within_workspace("/etc/passwd"));
    // The same path as above is now inside: only the list of roots changed, which shows the target
    // decides and not the link.
    real.config.workspace_paths = {outside.path()};
    EXPECT_TRUE(real.path_is_within_workspace(workspace() / "link/secret"));
}

// Decisions the handler makes alone: nobody is asked, so a grant is not interactive and a denial
// leaves the batch running.
TEST_F(ToolContextTest, HandlerAnswers) {
    auto ctx = context(PermissionDecision::allow_always());
    auto granted =
        ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
    ASSERT_TRUE(granted);
    EXPECT_FALSE(granted->interactive);
    const auto asked = handler().requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, "ls");
    EXPECT_EQ(asked[0].working_dir, workspace());
    // The working directory is carried in its own field, so without configured directories the
    // root list of a writing request is empty.
    EXPECT_TRUE(asked[0].allowed_roots.empty());

    // Read-only requests may also read the tool-output directory.
    const auto ro = ctx.build_permission_request("Read", "q", std::nullopt, std::nullopt, true);
    EXPECT_EQ(ro.allowed_roots, (std::vector<fs::path>{engine_home() / "tool-output"}));

    // The kinds of denial read the same to the tool. The handler's reason "not used" does not
    // appear in the text; only the request's own details are added.
    for (const auto& denial : {PermissionDecision::deny(), PermissionDecision::deny_always(),
                               PermissionDecision::deny_with_reason("not used")}) {
        handler().answer(denial);
        auto r = ctx.request_permission_inner(
            ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
        ASSERT_FALSE(r);
        // display() puts the error kind in front of the message, which is why "Permission denied"
        // appears twice here and once in the tests that compare message().
        EXPECT_EQ(r.error().display(), "Permission denied: Permission denied for tool 'Bash'");
        r = ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", "details", "ls", false));
        EXPECT_EQ(r.error().display(), "Permission denied: Permission denied for tool 'Bash': details");
    }
    EXPECT_FALSE(ctx.batch_rejection.is_rejected());  // a handler's denial is no user's
}

TEST_F(ToolContextTest, ProtectedEngineFilesAreRefusedBeforeTheHandler) {
    // The handler would allow anything, so a refusal below can come only from the test made before
    // it.
    auto ctx = context(PermissionDecision::allow());
    // The detour through "new/.." checks that the file is recognised by where the path leads and
    // not by its spelling.
    const std::string settings = (engine_home() / "new/../settings.json").string();
    auto r = ctx.request_permission_inner(
        ctx.build_permission_request("Write", "w", std::nullopt, settings, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().display(),
        "Permission denied: File tools cannot modify Ostrel settings, permission rules, or credentials. Use "
        "the settings or authentication commands.");
    // The handler never saw the request, so no rule of its own could have overruled the refusal.
    EXPECT_TRUE(handler().requests().empty());
    // Read-only requests, other tools and other names pass to the handler.
    EXPECT_TRUE(ctx.request_permission_inner(
        ctx.build_permission_request("Write", "w", std::nullopt, settings, true)));
    EXPECT_TRUE(ctx.request_permission_inner(
        ctx.build_permission_request("Bash", "w", std::nullopt, settings, false)));
    // A name that merely begins like a protected one is not protected.
    EXPECT_TRUE(ctx.request_permission_inner(ctx.build_permission_request(
        "Write", "w", std::nullopt, (engine_home() / "settings.json.bak").string(), false)));

    const fs::path home = engine_home();
    EXPECT_TRUE(is_protected(home / "accounts/x/y", home, std::nullopt));
    EXPECT_TRUE(is_protected(home / "projects/p/permissions.json", home, std::nullopt));
    EXPECT_FALSE(is_protected(workspace() / "permissions.json", home, std::nullopt));
    // The last argument is the token directory; files below it are protected although it lies
    // outside the engine's home.
    EXPECT_TRUE(is_protected(workspace() / "tok/a", home, workspace() / "tok"));
    // A protected name that is a link protects where it leads, also through a linked home.
    fs::create_directories(home);
    // The file sits outside the home and becomes protected only because auth.json links to it.
    // Writing to it directly would change what auth.json holds.
    std::ofstream(workspace() / "kept.json") << "{}";
    fs::create_symlink(workspace() / "kept.json", home / "auth.json");
    fs::create_directory_symlink(home, workspace() / "home_link");
    // The home is given once directly and once through a link to it; the answers must not depend
    // on which spelling the caller has.
    for (const fs::path& via : {home, workspace() / "home_link"}) {
        EXPECT_TRUE(is_protected(workspace() / "kept.json", via, std::nullopt)) << via;
        EXPECT_TRUE(is_protected(workspace() / "home_link/settings.json", via, std::nullopt)) << via;
        EXPECT_FALSE(is_protected(workspace() / "other.json", via, std::nullopt)) << via;
    }
}

TEST_F(ToolContextTest, AQuestionForTheUserFiresTheNotificationHooks) {
    auto ctx = context(PermissionDecision::ask("needs a human"));
    const fs::path note = workspace() / "notified";
    // The hook command copies its standard input into a file, which lets the test read the message
    // the hook was given.
    ctx.config.hooks[core::HookEvent::Notification].push_back(core::HookMatcher{
        std::nullopt, {core::HookCommand{core::HookType::Command, "cat > '" + note.string() + "'", 10, {}}}});
    // Must be in place before the request, which blocks this thread until someone answers.
    QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::allow());
    ASSERT_TRUE(
        ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false)));
    std::string seen;
    // The hook may still be writing when the request returns, so the file is polled until a
    // closing brace shows up, for at most 500 rounds of 10 ms, about 5 seconds. A file that is
    // missing or half written just leads to another round.
    for (int i = 0; i < 500 && seen.find('}') == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(note);
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(seen.find(R"("message":"Ostrel needs your permission to use Bash")"), std::string::npos)
        << seen;
}

// Runs through the ways a question can end: allowed, denied with a reason, refused because of the
// batch, answered with another "ask", and cancelled.
TEST_F(ToolContextTest, AskingTheUser) {
    auto ctx = context(PermissionDecision::ask("needs a human"));
    // Ids are numbered from the counter's value before each increment, so starting at 7 the two
    // questions end in "-7" and "-8".
    ctx.turn_counter->store(7);
    {
        QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::allow(), 2);
        auto first = ctx.request_permission_inner(
            ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
        auto second = ctx.request_permission_inner(
            ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
        ASSERT_TRUE(first);
        // Unlike a handler's grant, this one records that the user said yes.
        EXPECT_TRUE(first->interactive);
        ASSERT_TRUE(second);
        EXPECT_EQ(front.ids(), (std::vector<std::string>{"perm-" + ctx.session_id + "-7",
                                                         "perm-" + ctx.session_id + "-8"}));
    }
    {
        QuestionAnswerer front(ctx.pending_permissions, PermissionDecision::deny_with_reason("not now"));
        auto r = ctx.request_permission_inner(
            ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "Permission denied: Permission denied by user. The user said: not now");
    }
    // After the user's denial every further question of the batch is refused unasked; allowing handler
    // answers still pass, and a new batch starts afresh.
    EXPECT_TRUE(ctx.batch_rejection.is_rejected());
    // The handler still answers "ask", so the request gets as far as the batch flag. No front end
    // is answering now; had the question been queued, this call would block.
    auto again =
        ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
    EXPECT_EQ(again.error().message(), kBatchRefusal);
    // An allowing handler settles the request before the flag is looked at, although the flag is
    // still set.
    handler().answer(PermissionDecision::allow());
    EXPECT_TRUE(
        ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false)));
    // for_batch gives the copy a new flag; the one in ctx stays set.
    EXPECT_FALSE(ctx.for_batch().batch_rejection.is_rejected());

    // An ask answer or a dropped question is a denial that does not reject the batch.
    auto fresh = context(PermissionDecision::ask("why"));
    {
        QuestionAnswerer front(fresh.pending_permissions, PermissionDecision::ask("?"));
        auto r = fresh.request_permission_inner(
            fresh.build_permission_request("Bash", "q", std::nullopt, "ls", false));
        EXPECT_EQ(r.error().message(), kDeniedByUser);
    }
    EXPECT_FALSE(fresh.batch_rejection.is_rejected());

    // A cancelled run stops waiting.
    auto waiting = context(PermissionDecision::ask("why"));
    // Nobody answers this question, so the request runs on another thread and only cancellation
    // can end it.
    auto done = std::async(std::launch::async, [&] {
        return waiting.request_permission_inner(
            waiting.build_permission_request("Bash", "q", std::nullopt, "ls", false));
    });
    // Cancelling before the question is queued would not show that a waiting call wakes up, so the
    // loop waits for the queue to fill. The lock is released at the end of each round, before the
    // sleep, so the request can get in to add its entry.
    for (bool queued = false; !queued; std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
        std::lock_guard lock(waiting.pending_permissions->mu);
        queued = !waiting.pending_permissions->queue.empty();
    }
    waiting.cancel_token.cancel();
    EXPECT_EQ(done.get().error().kind(), core::EngineError::Kind::Cancelled);
}

// Two ways to have no user: a non-interactive run, and a context without a pending store. Neither
// may block or leave a question behind.
TEST_F(ToolContextTest, NobodyToAsk) {
    auto ctx = context(PermissionDecision::ask("no rule matched"));
    ctx.non_interactive = true;
    auto r =
        ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().message().starts_with("Permission denied for tool 'Bash': no rule matched. This run is "
                                        "non-interactive"));
    // The details, when present, take the place of the handler's reason in the text.
    r = ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", "the details", "ls", false));
    EXPECT_TRUE(r.error().message().starts_with("Permission denied for tool 'Bash': the details. This run"));
    EXPECT_TRUE(ctx.pending_permissions->queue.empty());

    ctx.non_interactive = false;
    // With no store to queue in, the refusal is the short form, with neither the handler's reason
    // nor advice.
    ctx.pending_permissions.reset();
    r = ctx.request_permission_inner(ctx.build_permission_request("Bash", "q", std::nullopt, "ls", false));
    EXPECT_EQ(r.error().message(), "Permission denied for tool 'Bash'");
}

TEST_F(ToolContextTest, DenialWithDetails) {
    using core::EngineError;
    // The text goes on after the fixed beginning, so this passes only if a user's denial is
    // recognised by its prefix.
    const auto user = EngineError::permission_denied("Permission denied by user. The user said: no");
    EXPECT_EQ(ToolContext::denial_with_details(false, user, "PowerShell", "d"), user);
    const auto batch = EngineError::permission_denied(std::string(kBatchRefusal));
    EXPECT_EQ(ToolContext::denial_with_details(false, batch, "PowerShell", "d"), batch);
    const auto other = EngineError::permission_denied("Permission denied for tool 'PowerShell'");
    EXPECT_EQ(ToolContext::denial_with_details(false, other, "PowerShell", "d").message(),
              "Permission denied for tool 'PowerShell': d");
    // The same error that was rewritten above is returned untouched once keep is set.
    EXPECT_EQ(ToolContext::denial_with_details(true, other, "PowerShell", "d"), other);

    // The same rewriting through the public check: this run is interactive, so the handler's plain
    // refusal comes back with the details in it.
    auto ctx = context(PermissionDecision::deny());
    auto refused =
        ctx.check_permission_with_details_and_path("PowerShell", "t", "[High risk] d", "cmd", false);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), "Permission denied for tool 'PowerShell': [High risk] d");
    handler().answer(PermissionDecision::allow());
    // An empty result means allowed; these checks return an error or nothing.
    EXPECT_FALSE(ctx.check_permission("X", "d", true));
}

TEST_F(ToolContextTest, OpenedFilesAreWhereTheyWereAskedFor) {
    // The handler denies whatever it is asked, so a success below means that no question was put
    // to it.
    auto ctx = context(PermissionDecision::deny());
    std::ofstream(workspace() / "a.txt") << "a";
    tolm::testing::TempDir outside;
    std::ofstream(outside.path() / "b.txt") << "b";
    fs::create_symlink(outside.path() / "b.txt", workspace() / "link.txt");

    auto fd = open_regular_file(workspace() / "a.txt");
    ASSERT_TRUE(fd);
    // The request is spelled with "./" yet needs no second permission, because it is normalised
    // before it is compared with the file's real location.
    auto here = ctx.confirm_opened_path("Edit", "Edit", workspace() / "./a.txt", fd->get(), true, false);
    ASSERT_TRUE(here) << here.error();
    EXPECT_EQ(*here, fs::canonical(workspace() / "a.txt"));
    EXPECT_TRUE(handler().requests().empty());

    auto linked = open_regular_file(workspace() / "link.txt");
    ASSERT_TRUE(linked);
    // The request for link.txt counts as allowed, but the descriptor leads to b.txt outside. That
    // mismatch brings a new request, and the description checked below names the real file, so
    // whoever decides sees the target and not the link.
    auto refused =
        ctx.confirm_opened_path("Edit", "Edit", workspace() / "link.txt", linked->get(), true, false);
    ASSERT_FALSE(refused);
    ASSERT_EQ(handler().requests().size(), 1u);
    EXPECT_EQ(handler().requests()[0].description,
              "Edit " + fs::canonical(outside.path() / "b.txt").string());

    // Opening a directory fails here with an error instead of giving a descriptor, so a tool never
    // gets as far as asking for its location.
    EXPECT_EQ(open_regular_file(workspace()).error(), "not a regular file");
    auto walked = ctx.open_walked_file("Grep", "Search", workspace() / "link.txt", {workspace()});
    EXPECT_FALSE(walked);  // outside the allowed roots and refused
    // A missing file is a success that holds nothing, so a walk goes on past it; the refusal above
    // is an error with a text.
    auto skipped = ctx.open_walked_file("Grep", "Search", workspace() / "missing", {workspace()});
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
}

TEST_F(ToolContextTest, RecordFileChangeFeedsTheSharedHistoryUnderTheCurrentTurn) {
    auto ctx = context();
    ctx.record_file_change(workspace() / "a.txt", "old", "new", "Edit");  // no history: nothing happens
    ctx.file_history = std::make_shared<SharedFileHistory>();
    ctx.turn_counter->store(7);
    ctx.record_file_change(workspace() / "a.txt", "old", "new", "Edit");
    // The copy shares the history and the turn counter with ctx, so its change must show up when
    // read through ctx.
    auto call = ctx.for_call("tu_1");  // calls share the history
    // A lone 0xFF byte is not valid UTF-8, so this content cannot be kept as text and the entry is
    // expected to be marked as binary.
    call.record_file_change(workspace() / "./a.txt", "new", std::string("\xFF", 1), "Write");
    // The history is read directly from here on, so its lock is held until the test ends.
    std::lock_guard lock(ctx.file_history->mu);
    const auto& entries = ctx.file_history->history->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].tool_name, "Edit");
    EXPECT_EQ(entries[0].turn, 7u);
    EXPECT_EQ(entries[0].before_content, "old");
    EXPECT_EQ(entries[0].after_hash, core::sha256_hex("new"));
    EXPECT_TRUE(entries[1].is_binary);
    EXPECT_EQ(ctx.file_history->history->by_path().size(), 1u);  // "./a.txt" is the same path
}

// A lock key is the canonical directory joined with the file's name, so different spellings of one
// file meet at one lock even before the file exists.
TEST_F(ToolContextTest, FileLockKeysFollowLinksAndKeepWhatCannotBeResolved) {
    fs::create_directories(workspace() / "a/b");
    fs::create_directory_symlink(workspace() / "a/b", workspace() / "blink");
    const fs::path real = fs::canonical(workspace() / "a/b");
    EXPECT_EQ(file_lock_key(workspace() / "a/./b/new.txt"), real / "new.txt");
    EXPECT_EQ(file_lock_key(workspace() / "blink/new.txt"), real / "new.txt");
    // The trailing slash is ignored; otherwise one file could get two keys and be locked twice at
    // the same time.
    EXPECT_EQ(file_lock_key(workspace() / "blink/new.txt/"), real / "new.txt");
    // When the directory cannot be resolved the path is its own key, unchanged; the next line
    // shows that even ".." is left in place.
    EXPECT_EQ(file_lock_key(workspace() / "missing/x"), workspace() / "missing/x");
    EXPECT_EQ(file_lock_key(workspace() / "missing/.."), workspace() / "missing/..");
    EXPECT_EQ(file_lock_key("/"), fs::path("/"));
}

// Locks are held by the returned object and released when it goes away. The table of keys must be
// back at its starting size after that.
TEST_F(ToolContextTest, FileLocksShareKeysAndLeaveNoEntryBehind) {
    std::ofstream(workspace() / "f") << "x";
    fs::create_symlink(workspace() / "f", workspace() / "g");
    // Sizes are compared with this starting value, so entries already in the table do not disturb
    // the test.
    const std::size_t before = file_lock_table_size();
    {
        // Three paths, one of them a link and one a repeat, come down to a single key. Taking that
        // key a second time would make the caller wait for itself.
        auto held = lock_files({workspace() / "g", workspace() / "f", workspace() / "f"});
        ASSERT_TRUE(held);
        EXPECT_EQ(held->size(), 1u);  // one file, one key, no self-deadlock
        EXPECT_EQ(file_lock_table_size(), before + 1);

        // Another caller waits for it; a cancelled waiter gives up and keeps nothing.
        tolm::base::CancellationToken token;
        auto waiter = std::async(std::launch::async,
                                 [&] { return lock_files({workspace() / "f"}, token).has_value(); });
        // Still waiting after 100 ms, because the lock is held in this scope; without that, the
        // cancellation below would prove nothing.
        EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        token.cancel();
        EXPECT_FALSE(waiter.get());
        // Holder and waiter used one entry between them, and the waiter's leaving must not remove
        // it while the lock is still held.
        EXPECT_EQ(file_lock_table_size(), before + 1);
    }
    EXPECT_EQ(file_lock_table_size(), before);

    // Two multi-file callers in opposite orders both finish (keys are always taken in one order).
    std::ofstream(workspace() / "h") << "y";
    auto a = std::async(std::launch::async, [&] {
        // The returned locks are dropped at once, so each round takes and frees both files. Many
        // rounds make it likely that the two threads meet halfway, where taking the keys in the
        // caller's order would leave each waiting for the other.
        for (int i = 0; i < 200; ++i)
            lock_files({workspace() / "f", workspace() / "h"});
    });
    auto b = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i)
            lock_files({workspace() / "h", workspace() / "f"});
    });
    // A deadlock would show as a hang here, not as a failed expectation.
    a.get();
    b.get();
    EXPECT_EQ(file_lock_table_size(), before);
}

}  // namespace
}  // namespace ostrel::tools
