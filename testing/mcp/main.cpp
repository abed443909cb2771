// The stdio form of the fixture MCP server: reads one JSON-RPC message per line, answers on standard
// output, and appends every message it receives to the file named by MCP_FIXTURE_LOG (when set).
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "testing/mcp/mcp_fixture.hpp"

int main() {
    std::ios::sync_with_stdio(false);
    const char* log_path = std::getenv("MCP_FIXTURE_LOG");
    std::cerr << "fixture MCP server ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json message;
        try {
            message = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception&) {
            continue;
        }
        if (log_path) {
            std::ofstream log(log_path, std::ios::app);
            log << message.dump() << "\n";
        }
        const auto reply = tolm::testing::mcp::handle_fixture_message(message);
        if (reply.crash)
            ::_exit(3);
        if (reply.stall)
            continue;
        for (const auto& m : reply.before)
            std::cout << m.dump() << "\n";
        if (reply.response)
            std::cout << reply.response->dump() << "\n";
        std::cout.flush();
    }
    return 0;
}
