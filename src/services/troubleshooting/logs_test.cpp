#include "src/services/troubleshooting/logs.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/services/connection/proxy_mode.hpp"
#include "src/services/error.hpp"
#include "testing/temp_home.hpp"

namespace tolm::services {
namespace {

namespace fs = std::filesystem;

class LogFile : public ::testing::Test {
  protected:
    void write(const std::string& text) { std::ofstream(path, std::ios::binary | std::ios::trunc) << text; }

    testing::TempDir dir;
    fs::path path = dir.path() / "runtime-1.0.0.log";
};

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "line " + std::to_string(i) + "\n";
    return out;
}

TEST_F(LogFile, TailTakesTheLastTwentyNonBlankLinesMasked) {
    write(numbered(1, 25) + "\n  \n\n" + "\n\n\n\n\n\n\n");
    EXPECT_EQ(logs::read_log_tail(path), numbered(6, 25).substr(0, numbered(6, 25).size() - 1));

    write("one line without a break");
    EXPECT_EQ(logs::read_log_tail(path), "one line without a break");

    write("dial ss://aes-128-gcm:hunter2@127.0.0.1:8388\r\n{\"password\":\"hunter2\"}\n");
    EXPECT_EQ(logs::read_log_tail(path), "dial ss://***@127.0.0.1:8388\n{\"password\":\"***\"}");

    write("   \n\n");
    EXPECT_EQ(logs::read_log_tail(path), std::nullopt);
    EXPECT_EQ(logs::read_log_tail(dir.path() / "missing.log"), std::nullopt);
}

TEST_F(LogFile, TailWindowCutsTheFirstLineOnlyWhenTheFileIsLarger) {
    const std::string body(logs::kTailWindow - 6, 'x');
    write("first\n" + body);  // exactly the window
    EXPECT_EQ(logs::read_log_tail(path)->substr(0, 6), "first\n");
    write("first\n" + body + "y");  // one byte more: the first byte goes, and the rest of its line
    EXPECT_EQ(logs::read_log_tail(path)->size(),
              std::min<std::size_t>(body.size() + 1, logs::kTailMaxChars) + 3);
    EXPECT_EQ(logs::read_log_tail(path)->find("first"), std::string::npos);

    write(std::string(logs::kTailWindow + 10, 'z'));  // no break in the window: nothing left
    EXPECT_EQ(logs::read_log_tail(path), std::nullopt);
}

TEST_F(LogFile, TailIsCutAtTwoThousandCharacters) {
    write(std::string(2500, 'a') + "\n");
    EXPECT_EQ(*logs::read_log_tail(path), std::string(2000, 'a') + "…");
}

TEST_F(LogFile, AppendedTextStartsAtTheOffset) {
    write("before\n");
    const std::uint64_t offset = logs::log_size(path);
    EXPECT_EQ(offset, 7u);
    EXPECT_EQ(logs::log_appended(path, offset), std::nullopt);
    std::ofstream(path, std::ios::app) << "FATAL bind: Address already in use\n";
    EXPECT_EQ(logs::log_appended(path, offset), "FATAL bind: Address already in use\n");
    EXPECT_TRUE(is_bind_conflict_text(*logs::log_appended(path, offset)));
    EXPECT_FALSE(is_bind_conflict_text(*logs::log_appended(path, offset + 20)));

    write(std::string(100'000, 'q'));
    EXPECT_EQ(logs::log_appended(path, 0)->size(), logs::kAppendedWindow);
    EXPECT_EQ(logs::log_size(dir.path() / "missing.log"), 0u);
}

TEST_F(LogFile, LastLinesKeepBlankOnesAndTheirOrder) {
    write("a\r\n\nb\nc");
    EXPECT_EQ(logs::last_lines(path, 0), std::vector<std::string>{});
    EXPECT_EQ(logs::last_lines(path, 2), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(logs::last_lines(path, 10), (std::vector<std::string>{"a", "", "b", "c"}));
    write("uuid=0b0e4f4c-1a2b-4c3d-8e9f-001122334455\n");
    EXPECT_EQ(logs::last_lines(path, 1), std::vector<std::string>{"uuid=***"});
    // A secret over several lines is judged whole, though only its last lines are asked for.
    write("password: |\n  hunter2-over-lines\n  and-its-second-line\n");
    for (const auto& line : logs::last_lines(path, 2)) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("second-line"), std::string::npos) << line;
    }
    write("bad \xff utf-8\n");
    EXPECT_EQ(logs::last_lines(path, 5), std::vector<std::string>{});
}

TEST(PortTrials, UpToThreePortsSkippingTakenOnes) {
    EXPECT_TRUE(is_bind_conflict_text("listen tcp 127.0.0.1:7890: bind: ADDRESS ALREADY IN USE"));
    EXPECT_TRUE(is_bind_conflict_text("Only one usage of each socket address is normally permitted"));

    auto trials = proxy_port_trials(7890, false, 0);
    ASSERT_FALSE(trials.empty());
    EXPECT_LE(trials.size(), 3u);
    for (auto p : trials)
        EXPECT_TRUE(p >= 7890 && p <= 7899) << p;
    // The own port comes first without a probe, even when it is taken.
    auto own = proxy_port_trials(7890, true, 7890);
    EXPECT_EQ(own.front(), 7890);
}

TEST(PortTrials, UnavailableErrorNamesTheTriedPorts) {
    auto none = *port_unavailable_error({}).service();
    EXPECT_EQ(none.message, "本地代理端口都不可用，请在设置里换一个端口");
    EXPECT_EQ(none.details, (nlohmann::json{{"tried_ports", nlohmann::json::array()}}));
    auto two = *port_unavailable_error({7890, 7891}).service();
    EXPECT_EQ(two.code, "RUNTIME_PORT_UNAVAILABLE");
    EXPECT_EQ(two.message, "本地代理端口 7890、7891 都被占用了，请在设置里换一个端口，或先关掉占用它的软件");
    EXPECT_EQ(two.details, (nlohmann::json{{"tried_ports", {7890, 7891}}}));

    auto clash = clash_port_for(7890, {7891});
    ASSERT_TRUE(clash);
    EXPECT_NE(*clash, 7890);
    EXPECT_NE(*clash, 7891);
}

TEST(ConfigEndpoints, ReadBackFromARenderedConfiguration) {
    nlohmann::json config = {
        {"inbounds", {{{"type", "mixed"}, {"listen_port", 7891}}}},
        {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9091"}, {"secret", "s"}}}}}};
    auto ends = config_endpoints(config);
    ASSERT_TRUE(ends);
    EXPECT_EQ(ends->mixed_port, 7891);
    EXPECT_EQ(ends->clash_port, 9091);
    EXPECT_EQ(ends->secret, "s");
    // A port outside 16 bits is no endpoint (not a wrapped one).
    for (const nlohmann::json& port : {nlohmann::json(65536), nlohmann::json(-1), nlohmann::json("7891")}) {
        nlohmann::json odd = config;
        odd["inbounds"][0]["listen_port"] = port;
        EXPECT_FALSE(config_endpoints(odd)) << port;
    }
    config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:";
    EXPECT_FALSE(config_endpoints(config));
    config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:9091";
    config["experimental"]["clash_api"].erase("secret");
    EXPECT_FALSE(config_endpoints(config));
    EXPECT_FALSE(config_endpoints(nlohmann::json::object()));
}

}  // namespace
}  // namespace tolm::services
