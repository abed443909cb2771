// curl fetching one URL again and again over one kept connection, for the tests that look at how long each
// round trip through the core takes.
#pragma once

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace tolm::proxycore {

struct KeptFetches {
    std::string problem;     // empty when curl fetched every answer whole over one connection
    std::vector<double> ms;  // the round trips after the first (which opened the connection), sorted
    double median() const { return ms.empty() ? 0 : ms[ms.size() / 2]; }
};

// `count` fetches of `url` of `size` bytes each; `how` holds curl's options for reaching it (a proxy, a
// header). `options` runs curl (its search path and time-out).
inline KeptFetches fetch_kept(const std::vector<std::string>& how, const std::string& url, int count,
                              std::size_t size, const base::ProcessOptions& options) {
    std::vector<std::string> args = {"-sS", "--max-time", "60",
                                     "-f",  "-w",         "%{num_connects} %{size_download} %{time_total}\n"};
    args.insert(args.end(), how.begin(), how.end());
    for (int i = 0; i < count; ++i)
        args.insert(args.end(), {"-o", "/dev/null", url});
    KeptFetches f;
    auto r = base::run("curl", args, options);
    if (!r || !r->status.success())
        return {r ? "curl: " + r->status.text() + ": " + r->stderr_bytes : "curl did not run", {}};
    std::istringstream lines(r->stdout_bytes);
    int connects = 0, fetched = 0;
    std::size_t got = 0;
    double seconds = 0;
    for (; lines >> connects >> got >> seconds; ++fetched) {
        if (got != size)
            f.problem = "fetch " + std::to_string(fetched) + " got " + std::to_string(got) + " bytes";
        if (fetched > 0 && connects != 0)
            f.problem = "fetch " + std::to_string(fetched) + " opened a connection of its own";
        if (fetched > 0)
            f.ms.push_back(seconds * 1000);
    }
    if (fetched != count)
        f.problem = "curl reported " + std::to_string(fetched) + " fetches: " + r->stdout_bytes;
    std::sort(f.ms.begin(), f.ms.end());
    return f;
}

}  // namespace tolm::proxycore
