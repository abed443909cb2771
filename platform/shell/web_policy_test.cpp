/*
 * Checks the web view's rules by example, along with neighbours from the shell: embedded assets,
 * command authority, globs, versions and responders. Table-driven tests print the failing input,
 * so one bad row can be told from the rest. The in-flight test depends on order, since each step
 * starts from the places the earlier ones left held. Refusal texts are compared as well as
 * outcomes, so changing a message's wording means changing it here too.
 */
#include "platform/shell/web_policy.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/shell.hpp"

namespace tolm::shell {
namespace {

// Each row pairs a URL with the exact origin text, or with nothing when it must be refused. Among
// the refused are an empty host before a port, a port with a letter, a URL without "//" and a host
// with a space.
TEST(UrlOrigin, ReadsSchemeHostAndPort) {
    const struct {
        const char* url;
        std::optional<std::string> origin;
    } cases[] = {
        {"tolm://localhost/", "tolm://localhost"},
        {"TOLM://LocalHost/index.html?x#y", "tolm://localhost"},
        {"http://localhost:1430/app", "http://localhost:1430"},
        {"http://example.com:80/", "http://example.com"},
        {"https://example.com:443", "https://example.com"},
        {"https://[::1]:8443/x", "https://[::1]:8443"},
        {"https://user@evil.example/", std::nullopt},  // user information hides the real host
        {"https://:443/", std::nullopt},
        {"https://host:12a/", std::nullopt},
        {"about:blank", std::nullopt},
        {"tolm://local host/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
}

// Covers a host that only begins like the app's, the development server when none is configured,
// and a right host on the wrong port. The dev URL has no trailing slash while the page has one,
// which shows that origins are compared, not texts.
TEST(OwnPage, OnlyTheAppOriginOrTheDevelopmentServer) {
    EXPECT_TRUE(is_own_page("tolm://localhost/settings", std::nullopt));
    EXPECT_FALSE(is_own_page("tolm://localhost.evil/", std::nullopt));
    EXPECT_FALSE(is_own_page("http://localhost:1430/", std::nullopt));
    EXPECT_TRUE(is_own_page("http://localhost:1430/", std::string("http://localhost:1430")));
    EXPECT_FALSE(is_own_page("http://localhost:1431/", std::string("http://localhost:1430")));
    EXPECT_FALSE(is_own_page("https://example.com/", std::string("http://localhost:1430")));
}

TEST(Assets, KeysTypesAndTheEntryDocumentFallback) {
    EXPECT_EQ(asset_key_for_path(""), "/index.html");
    EXPECT_EQ(asset_key_for_path("/"), "/index.html");
    EXPECT_EQ(asset_key_for_path("/assets/app.js?v=2#top"), "/assets/app.js");
    EXPECT_EQ(asset_key_for_path("/settings/"), "/settings");

    // Two assets are enough to tell a hit from the fallback: a route of the page and a path
    // climbing out of the root both miss the table and read the entry document.
    const MemoryAssets assets({{"/index.html", "<p>hi</p>"}, {"/assets/app.js", "1"}});
    EXPECT_EQ(served_key(assets, "/assets/app.js"), "/assets/app.js");
    EXPECT_EQ(served_key(assets, "/settings"), "/index.html");  // the page routes itself
    EXPECT_EQ(served_key(assets, "/../etc/passwd"), "/index.html");

    EXPECT_EQ(mime_type_for("/index.html"), "text/html");
    EXPECT_EQ(mime_type_for("/a/b.js"), "text/javascript");
    EXPECT_EQ(mime_type_for("/x.bin"), "application/octet-stream");
}

TEST(Assets, EmbeddedTableDecodesWhatThePackerStores) {
    const std::string html = "<!doctype html><title>x</title>" + std::string(5000, 'a');
    const std::string script = "console.log(1)";
    // The stored texts are named locals because the entries below hold raw pointers into them; a
    // temporary would leave those pointers dangling.
    const std::string stored_html = brotli_encode(html);
    const std::string stored_js = brotli_encode(script);
    // The last entry holds two bytes that are not a Brotli stream, to show that a damaged asset
    // reads as nothing, just like a missing one.
    const EmbeddedEntry entries[] = {
        {"/index.html", reinterpret_cast<const unsigned char*>(stored_html.data()), stored_html.size()},
        {"/a.js", reinterpret_cast<const unsigned char*>(stored_js.data()), stored_js.size()},
        {"/broken.css", reinterpret_cast<const unsigned char*>("xx"), 2},
    };
    // The digest is made from the same script text as the asset, the way a policy would name an
    // inline script of the document.
    const EmbeddedAssets assets(entries, {{CspDigest::Kind::Script, csp_sha256(script)}});
    EXPECT_EQ(assets.get("/index.html"), html);
    EXPECT_EQ(assets.get("/a.js"), script);
    EXPECT_EQ(assets.get("/broken.css"), std::nullopt);
    EXPECT_EQ(assets.get("/missing"), std::nullopt);
    ASSERT_EQ(assets.script_digests("/index.html").size(), 1u);
    // The digest of "console.log(1)" as a policy names it.
    EXPECT_EQ(csp_sha256(script).rfind("'sha256-", 0), 0u);
    EXPECT_EQ(csp_sha256(script).back(), '\'');
}

// The style digest is in the list to show that it stays out of script-src.
TEST(Policy, DigestsJoinTheScriptDirective) {
    const std::vector<CspDigest> digests{{CspDigest::Kind::Script, "'sha256-A'"},
                                         {CspDigest::Kind::Style, "'sha256-S'"}};
    EXPECT_EQ(policy_with_digests("default-src 'self'; script-src 'self'; img-src 'self' data:", digests),
              "default-src 'self'; script-src 'self' 'sha256-A'; img-src 'self' data:");
    // Without a script-src the new directive repeats 'self', because it takes the place of
    // default-src for scripts and would otherwise allow the hash alone.
    EXPECT_EQ(policy_with_digests("default-src 'self'", digests),
              "default-src 'self'; script-src 'self' 'sha256-A'");
    // The trailing ";" leaves an empty part that is dropped, and with no digests no script-src is
    // added.
    EXPECT_EQ(policy_with_digests("default-src 'self';", {}), "default-src 'self'");
}

TEST(IpcMessages, ParseAndReply) {
    auto ok = parse_ipc_message(R"({"cmd":"os_platform"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->cmd, "os_platform");
    EXPECT_EQ(ok->args, nlohmann::json::object());
    auto with_args = parse_ipc_message(R"({"cmd":"x","args":{"a":1}})");
    ASSERT_TRUE(with_args);
    EXPECT_EQ(with_args->args["a"], 1);

    // The rows fail at different checks: text that is not JSON, a value that is not an object, a
    // command that is missing, empty or not text, and arguments that are an array.
    for (const char* bad : {"", "[]", "{}", R"({"cmd":""})", R"({"cmd":1})", R"({"cmd":"x","args":[1]})"})
        EXPECT_FALSE(parse_ipc_message(bad)) << bad;

    // Nesting is bounded as the text is read: the message object counts as one level.
    const auto nested = [](std::size_t levels) {
        // The message and its "args" are two levels already, so the arrays add to two: 62 of them
        // reach the limit of 64 and 63 go past it.
        return R"({"cmd":"x","args":{"a":)" + std::string(levels, '[') + std::string(levels, ']') + "}}";
    };
    EXPECT_TRUE(parse_ipc_message(nested(kMaxIpcDepth - 2)));
    const auto too_deep = parse_ipc_message(nested(kMaxIpcDepth - 1));
    ASSERT_FALSE(too_deep);
    EXPECT_TRUE(too_deep.error().starts_with("invalid IPC message: recursion limit exceeded"))
        << too_deep.error();
    // Far beyond the limit, the text must still come back as an ordinary error; a reader that
    // recursed without a bound could run out of stack here.
    EXPECT_FALSE(parse_ipc_message(nested(30000)));

    // So are the values: the message object, "cmd", "args" and the array make four before its elements.
    const auto wide = [](std::size_t elements) {
        std::string items;
        for (std::size_t i = 0; i < elements; ++i)
            items += i == 0 ? "0" : ",0";
        return R"({"cmd":"x","args":{"ids":[)" + items + "]}}";
    };
    // 99996 elements and the four values around them make exactly 100000, which still reads; one
    // more element is refused.
    EXPECT_TRUE(parse_ipc_message(wide(kMaxIpcValues - 4)));
    const auto too_many = parse_ipc_message(wide(kMaxIpcValues - 3));
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(too_many.error().starts_with("invalid IPC message: value limit exceeded"))
        << too_many.error();
    // The length is judged before the text is even copied out of the page's value.
    EXPECT_FALSE(ipc_message_refusal(kMaxIpcMessageUnits));
    // One unit over the limit: 4 << 20 is 4194304, and the limit itself is allowed by the line
    // above.
    EXPECT_EQ(ipc_message_refusal(kMaxIpcMessageUnits + 1).value_or(""),
              "invalid IPC message: 4194305 characters, more than the 4194304 a message may hold");

    // A text cut inside a surrogate pair, or bytes that are not UTF-8, read with U+FFFD in place.
    const std::string fffd = "\xEF\xBF\xBD";
    auto cut = parse_ipc_message(R"({"cmd":"ui_log","args":{"message":"emoji \ud83d","target":"\ude00"}})");
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->args["message"], "emoji " + fffd);
    EXPECT_EQ(cut->args["target"], fffd);
    // Here the bad byte itself is in the text, not an escape, so it takes the path that repairs
    // UTF-8 before parsing.
    auto raw = parse_ipc_message("{\"cmd\":\"x\",\"args\":{\"t\":\"a\xff\"}}");
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->args["t"], "a" + fffd);

    EXPECT_EQ(ipc_reply(true, "linux"), R"({"ok":true,"value":"linux"})");
    // "error" comes before "ok" because nlohmann::json keeps object keys sorted, whatever the
    // order they were set in.
    EXPECT_EQ(ipc_reply(false, "Command x not found"), R"({"error":"Command x not found","ok":false})");
    // Invalid UTF-8 from a command is replaced, never a throw on the main thread.
    EXPECT_NO_THROW((void)ipc_reply(true, std::string("\xff")));
}

// The page's messages waiting for their answers: the longest message alone always has room, four of them
// fill the room there is, and each place comes back when its answer is given or its message dropped,
// whichever thread that happens on.
TEST(IpcMessages, WhatThePageHasWaitingIsBoundedInCountAndCharacters) {
    IpcInFlight in_flight;
    // Keeps the places alive: one left in the loop variable would be given back at the end of its
    // round, and the room would never fill.
    std::vector<IpcInFlight::Place> held;
    for (int i = 0; i < 4; ++i) {
        auto place = in_flight.take(kMaxIpcMessageUnits);
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    // Only 4 of 512 messages are held, so it is the units that refuse even a single character.
    const auto full = in_flight.take(1);
    ASSERT_FALSE(full);
    EXPECT_EQ(
        full.error(),
        "invalid IPC message: 4 messages of 16777216 characters wait for their answers already; the page "
        "may have at most 512 messages or 16777216 characters waiting");
    // The place is moved into the thread and dropped there when gone leaves scope. The lambda is
    // mutable because a captured value is const otherwise and could not be moved from. join makes
    // sure the place is back before the counts are read.
    std::thread([place = std::move(held.back())]() mutable {
        IpcInFlight::Place gone = std::move(place);
    }).join();
    // Removes the moved-from place, which holds no counts, so three messages remain and not two.
    held.pop_back();
    EXPECT_EQ(in_flight.messages(), 3u);
    EXPECT_EQ(in_flight.units(), 3 * kMaxIpcMessageUnits);
    // Three of the longest leave room for exactly one more, so one unit above that length is
    // refused and the length itself fits on the next line.
    EXPECT_FALSE(in_flight.take(kMaxIpcMessageUnits + 1));
    EXPECT_TRUE(in_flight.take(kMaxIpcMessageUnits)) << "given back at once when dropped";
    held.clear();
    EXPECT_EQ(in_flight.units(), 0u);

    // Short ones: no more of them than the count.
    for (std::size_t i = 0; i < kMaxIpcInFlight; ++i) {
        auto place = in_flight.take(10);
        ASSERT_TRUE(place) << i;
        held.push_back(std::move(*place));
    }
    // 512 messages of 10 units use only 5120 units, so it is the count that refuses here, even for
    // a message of no length.
    EXPECT_FALSE(in_flight.take(0));
    // Erasing the first element moves every later one down by move assignment. The first
    // assignment gives one place back; the rest start from emptied places, so 511 remain.
    held.erase(held.begin());
    EXPECT_TRUE(in_flight.take(10));
    // A place moved keeps counting once.
    IpcInFlight::Place moved = std::move(held.front());
    held.clear();
    // Clearing drops 511 elements, but the first is empty by now; the place it held is counted
    // through moved.
    EXPECT_EQ(in_flight.messages(), 1u);
}

TEST(OpenerScope, AllowMinusDeny) {
    ScopeRecord scope;
    // nlohmann::json reads a list of [text, value] pairs as an object, so each inner group is one
    // {"url": glob} entry.
    scope.allow = {{{"url", "https://*"}}, {{"url", "mailto:*"}}};
    scope.deny = {{{"url", "https://blocked.example/*"}}};
    EXPECT_TRUE(url_in_scope("https://example.com/a", scope));
    EXPECT_TRUE(url_in_scope("mailto:a@b.c", scope));
    EXPECT_FALSE(url_in_scope("https://blocked.example/x", scope));
    EXPECT_FALSE(url_in_scope("file:///etc/passwd", scope));
    // The glob would accept this text and the next, so both are refused for their white space
    // alone.
    EXPECT_FALSE(url_in_scope("https://example.com/a b", scope));
    EXPECT_FALSE(url_in_scope("https://example.com/\n", scope));
    EXPECT_EQ(not_allowed_to_open_text("file:///x"), "Not allowed to open url file:///x");
}

TEST(Accelerators, ReadMacStyleTexts) {
    EXPECT_EQ(gtk_accelerator("CmdOrCtrl+Q"), "<Primary>q");
    EXPECT_EQ(gtk_accelerator("Shift+Alt+F4"), "<Shift><Alt>F4");
    EXPECT_EQ(gtk_accelerator("Ctrl++"), "<Primary>+");
    // A modifier without a key gives nothing, and so does a second key after the first, as in the
    // next line.
    EXPECT_EQ(gtk_accelerator("Ctrl"), std::nullopt);
    EXPECT_EQ(gtk_accelerator("Q+W"), std::nullopt);
    EXPECT_EQ(gtk_accelerator(""), std::nullopt);
}

// Sets up one command for the main window, one that carries a scope, and one allowed in any window
// but denied in main. An entry finds its scope by number: scope_id 7 leads to scopes[7].
TEST(Authority, DenyWinsAndScopesFollowTheEntry) {
    CommandAuthority authority;
    ResolvedEntry main_only;
    main_only.window_patterns = {"main"};
    ResolvedEntry scoped = main_only;
    scoped.scope_id = 7;
    ResolvedEntry any_window;
    any_window.window_patterns = {"*"};
    authority.allowed["plugin:app|version"] = {main_only};
    authority.allowed["plugin:opener|open_url"] = {scoped};
    authority.allowed["plugin:event|listen"] = {any_window};
    authority.denied["plugin:event|listen"] = {main_only};
    authority.scopes[7].allow = {{{"url", "https://*"}}};

    EXPECT_TRUE(authority.check("plugin:app|version", "main", true));
    EXPECT_FALSE(authority.check("plugin:app|version", "other", true));
    EXPECT_FALSE(authority.check("plugin:app|version", "main", false));  // a remote page
    // A granted check hands back the scope of the entry, here with the one allow glob set above.
    auto scope = authority.check("plugin:opener|open_url", "main", true);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->allow.size(), 1u);
    auto denied = authority.check("plugin:event|listen", "main", true);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Command plugin:event|listen not allowed by ACL");
    // The deny entry names only the main window, so the same command still passes in another one.
    EXPECT_TRUE(authority.check("plugin:event|listen", "second", true));
    // A command with no entry at all is refused with the same text as a denied one.
    EXPECT_EQ(authority.check("plugin:dialog|message", "main", true).error(),
              "Command plugin:dialog|message not allowed by ACL");
}

TEST(Globs, StarsCrossSlashes) {
    EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
    EXPECT_TRUE(glob_match("ma?n", "main"));
    // The last star takes the "xx" after the final "b". Without it, as in the next line, the
    // pattern must end where the text does, and fails.
    EXPECT_TRUE(glob_match("*a*b*", "xxaxxbxx"));
    EXPECT_FALSE(glob_match("*a*b", "xxaxxbxx"));
    EXPECT_TRUE(glob_match("", ""));
    EXPECT_FALSE(glob_match("", "a"));
}

TEST(Versions, ThreeDecimalNumbers) {
    EXPECT_EQ(parse_semantic_version("1.1.5"), (SemanticVersion{1, 1, 5}));
    // Rows cover too few and too many numbers, a leading zero, an empty number, letters and a
    // suffix; each must give nothing, not a partly read version.
    for (const char* bad : {"1.1", "1.1.5.0", "01.1.5", "1..5", "a.b.c", "1.1.5-rc", ""})
        EXPECT_EQ(parse_semantic_version(bad), std::nullopt) << bad;
}

TEST(Responders, FirstAnswerCountsAndSilenceIsAnAnswer) {
    std::vector<std::pair<bool, nlohmann::json>> got;
    {
        Responder responder("demo", [&](bool ok, nlohmann::json value) { got.emplace_back(ok, value); });
        // The answer is given through the copy, yet the original reports itself answered and its
        // later reject is dropped: copies share one answer.
        const Responder copy = responder;
        copy.resolve(1);
        responder.reject("late");
        EXPECT_TRUE(responder.answered());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].first);
    EXPECT_EQ(got[0].second, 1);

    got.clear();
    {
        Responder silent("demo", [&](bool ok, nlohmann::json value) { got.emplace_back(ok, value); });
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].first);
    EXPECT_EQ(got[0].second, "Command demo answered nothing");
    EXPECT_EQ(command_not_found_text("x"), "Command x not found");
}

TEST(Drawing, SoftwareOnlyGlDrawsOnTheCpuAndTheVariableDecidesFirst) {
    using Devices = std::optional<std::vector<std::string>>;
    const std::string software = "EGL_MESA_device_software EGL_EXT_device_drm_render_node";
    // Both texts share the render node extension, so only the software marker tells them apart.
    const std::string gpu = "EGL_EXT_device_drm EGL_EXT_device_drm_render_node";
    // Rows without a setting let the devices decide, and one GPU beside a software device is
    // enough to stay accelerated. "always" and "NEVER" go against what the devices would give, and
    // in any letter case, while "sometimes" is ignored and falls back to the devices.
    const struct {
        std::optional<std::string_view> setting;
        Devices devices;
        bool accelerated;
    } cases[] = {
        {std::nullopt, Devices{{software}}, false},
        {std::nullopt, Devices{{gpu, software}}, true},
        {std::nullopt, Devices{{gpu}}, true},
        // Nothing known about the machine: WebKit's own way.
        {std::nullopt, Devices{}, true},
        {std::nullopt, std::nullopt, true},
        // A word that only contains the marker is not the marker.
        {std::nullopt, Devices{{"EGL_MESA_device_software_x"}}, true},
        {"always", Devices{{software}}, true},
        {"NEVER", Devices{{gpu}}, false},
        {"sometimes", Devices{{software}}, false},
        {"", Devices{{gpu}}, true},
    };
    for (const auto& c : cases) {
        const auto chosen = choose_drawing(c.setting, c.devices);
        EXPECT_EQ(chosen.accelerated, c.accelerated) << c.setting.value_or("(unset)") << " " << chosen.why;
        EXPECT_FALSE(chosen.why.empty());
    }
}

}  // namespace
}  // namespace tolm::shell
