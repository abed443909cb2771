// Test-only: a scripted language server (a small Python program speaking the protocol's framing on its
// standard streams) and the messages it received, for the tests of the language-server client and of the
// tools built on it. Include from *_test.cpp files only.
#pragma once

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/config.hpp"

namespace ostrel::lsp::test {

// A language server in Python: it sends `opening` at start, logs every message it receives to `log`, and
// answers a request by its method from `replies` (the members to add to the answer; "ask" answers with a
// request of its own under the same id; a method not listed gets no answer).
inline constexpr std::string_view kScriptedServer = R"PY(
import json, sys
replies, log = json.loads(sys.argv[1]), open(sys.argv[2], "a")
def send(m):
    b = json.dumps(m).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(b) + b)
    sys.stdout.buffer.flush()
for m in json.loads(sys.argv[3]):
    send(m)
while True:
    length = None
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            sys.exit(0)
        line = line.rstrip(b"\r\n")
        if not line:
            break
        if line.startswith(b"Content-Length: "):
            length = int(line[16:])
    msg = json.loads(sys.stdin.buffer.read(length))
    log.write(json.dumps(msg) + "\n")
    log.flush()
    r = replies.get(msg.get("method"))
    if "id" in msg and r == "ask":
        send({"jsonrpc": "2.0", "id": msg["id"], "method": "workspace/configuration", "params": {}})
    elif "id" in msg and r is not None:
        send(dict({"jsonrpc": "2.0", "id": msg["id"]}, **r))
)PY";

// The server named `name`, logging to "<dir>/<name>.log", for files matching `pattern`.
inline core::LspServerConfig scripted_server(const std::filesystem::path& dir, const std::string& name,
                                             const nlohmann::json& replies,
                                             const nlohmann::json& opening = nlohmann::json::array(),
                                             std::string pattern = "*.zz") {
    core::LspServerConfig c;
    c.name = name;
    c.command = "python3";
    c.args = {"-c", std::string(kScriptedServer), replies.dump(), (dir / (name + ".log")).string(),
              opening.dump()};
    c.file_patterns = {std::move(pattern)};
    return c;
}

inline std::vector<nlohmann::json> received(const std::filesystem::path& dir, const std::string& name) {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir / (name + ".log"));
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace ostrel::lsp::test
