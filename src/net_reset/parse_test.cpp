// The force reset's readers over command output in the formats of the system tools.
#include "src/net_reset/parse.hpp"

#include <gtest/gtest.h>

#include "src/tun_identity/tun_identity.hpp"

namespace tolm::net_reset {
namespace {

// A line yields an entry only if a decimal number that fits 32 bits, with an optional plus sign,
// is followed by a separator and some command text. So "12a", "-1", "99", "98   " and a bare "+"
// are all dropped without stopping the lines after them.
TEST(NetResetParse, ProcessListLines) {
    const std::string text =
        "  412 /usr/sbin/syslogd\n"
        "+7 /bin/seven\r\n"
        "12a /bin/x\n"
        "-1 /bin/x\n"
        "4294967296 /bin/x\n"
        "4294967295 /bin/max\n"
        "99\n"
        "98   \n"
        "+ /bin/x\n"
        "\n"
        "5  a b  \n"
        "6\xE3\x80\x80/bin/ideographic-space";  // U+3000 separates, and the last line has no line feed
    // Leading blanks go, but trailing ones belong to the command ("a b  "), while a carriage
    // return before the line feed does not. 4294967296 is one past the 32-bit range and must be
    // dropped rather than wrapped to 0, which would name another process.
    EXPECT_EQ(parse_ps(text), (std::vector<ProcessEntry>{{412, "/usr/sbin/syslogd"},
                                                         {7, "/bin/seven"},
                                                         {4294967295u, "/bin/max"},
                                                         {5, "a b  "},
                                                         {6, "/bin/ideographic-space"}}));
    EXPECT_TRUE(parse_ps("").empty());
}

// The accepted shape is root, "runtime", exactly one non-empty directory, then "sing-box", ended
// by the end of the text or a space.
TEST(NetResetParse, OurProxyCoreProcesses) {
    const std::filesystem::path root = "/Users/a/.tolm";
    struct Case {
        const char* command;
        bool ours;
    };
    // Each rejected row breaks one part of that shape: an empty version directory, a longer file
    // name, an extra "bin" level, a tab in place of the space. "/Users/a/.tolmx" shows that the
    // root must match as a whole path component, not as a text prefix.
    for (const Case& c : std::vector<Case>{
             {"/Users/a/.tolm/runtime/1.12.0/sing-box", true},
             {"/Users/a/.tolm/runtime/1.12.0/sing-box run -c /tmp/x.json", true},
             {"/Users/a/.tolm/runtime//sing-box", false},
             {"/Users/a/.tolm/runtime/1.12.0/sing-boxd", false},
             {"/Users/a/.tolm/runtime/1.12.0/bin/sing-box", false},
             {"/Users/a/.tolm/runtime/1.12.0/sing-box\trun", false},
             {"/Users/a/.tolm/runtime/1.12.0/sing-bo", false},
             {"/Users/a/.tolm/runtime/1.12.0", false},
             {"/opt/sing-box", false},
             {"/Users/a/.tolmx/runtime/1.12.0/sing-box", false},
         }) {
        EXPECT_EQ(is_our_sing_box(c.command, root), c.ours) << c.command;
    }

    const std::vector<ProcessEntry> entries = {{1, "/r1/runtime/v/sing-box run"},
                                               {2, "/bin/zsh"},
                                               {3, "/r2/runtime/v/sing-box"},
                                               {4, "/r1/runtime/w/sing-box"}};
    std::vector<std::uint32_t> pids;
    // "/r1" is given twice, yet processes 1 and 4 are reported once each. The order is that of the
    // entries: going root by root would give 1, 4, 3.
    for (const ProcessEntry& e : find_sing_box_processes(entries, {"/r1", "/r2", "/r1"}))
        pids.push_back(e.pid);
    EXPECT_EQ(pids, (std::vector<std::uint32_t>{1, 3, 4}));
    EXPECT_TRUE(find_sing_box_processes(entries, {}).empty());

    tun_identity::install();
    EXPECT_TRUE(is_helper_runtime("/var/lib/tolm/runtime/1.12.0/sing-box run -c config.json"));
    EXPECT_FALSE(is_helper_runtime("/Users/a/.tolm/runtime/1.12.0/sing-box"));
}

TEST(NetResetParse, SplitDefaultRoutesAndStaleOnes) {
    const std::string netstat =
        "Routing tables\n"
        "\n"
        "Internet:\n"
        "Destination        Gateway            Flags               Netif Expire\n"
        "default            192.168.1.1        UGScg                 en0       \n"
        "0/1                172.19.0.1         UGSc                utun4       \n"
        "128.0/1            172.19.0.1         UGSc                utun4       \n"
        "128.0.0.0/1        172.19.0.1         UGSc                utun5\r\n"
        "0.0.0.0/1          192.168.1.1        UGSc                  en0       \n"
        "128/1 172.19.0.1 UGSc\n"
        "  128/1\t172.19.0.1\t  UGSc  utun3";
    const auto routes = parse_split_default_routes(netstat);
    EXPECT_EQ(routes,
              (std::vector<SplitRoute>{
                  {"0/1", "utun4"}, {"128.0.0.0/1", "utun5"}, {"0.0.0.0/1", "en0"}, {"128/1", "utun3"}}));

    const std::string ifconfig =
        "lo0: flags=8049<UP,LOOPBACK,RUNNING,MULTICAST> mtu 16384\n"
        "\tinet 127.0.0.1 netmask 0xff000000\n"
        "utun3: flags=8051<UP,POINTOPOINT,RUNNING,MULTICAST> mtu 1500\n"
        "   \n"
        " indented: not an interface\n"
        "bridge0\n"
        "en0: flags=8863<UP,BROADCAST,SMART,RUNNING,SIMPLEX,MULTICAST> mtu 1500\n";
    const auto live = parse_interface_names(ifconfig);
    // A name starts in the first column and runs to the colon, or to the line's end for "bridge0".
    // Indented and blank lines are skipped.
    EXPECT_EQ(live, (std::vector<std::string>{"lo0", "utun3", "bridge0", "en0"}));

    EXPECT_EQ(stale_split_routes(routes, live),
              (std::vector<SplitRoute>{{"0/1", "utun4"}, {"128.0.0.0/1", "utun5"}}));
    EXPECT_EQ(
        stale_split_routes({{"0/1", "utun3"}, {"0/1", "utun5"}, {"0/1", "en0"}}, {"lo0", "en0", "utun3"}),
        (std::vector<SplitRoute>{{"0/1", "utun5"}}));
    // With no live interface at all, en0 is still not reported: only routes through utun
    // interfaces can count as stale.
    EXPECT_EQ(stale_split_routes({{"0/1", "utun3"}, {"0/1", "en0"}}, {}),
              (std::vector<SplitRoute>{{"0/1", "utun3"}}));
}

}  // namespace
}  // namespace tolm::net_reset
