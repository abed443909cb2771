// The program as the window tests run it (tolm-test-app): the real start-up, shell and lifecycle, with a test
// page in place of the front end, the real command table and a fake service object whose "runtime_start"
// points the system proxy at a port through the real controller. The page reports what it saw as "REPORT
// {json}" lines on the standard output. Driven by the environment:
//   TOLM_TEST_PAGE         "normal" (default): run the checks; "silent": never send a command
//   TOLM_TEST_QUIT_ANSWER  what the page answers to "quit-requested": "background" (default) or "quit"
//   TOLM_TEST_FOREIGN_URL  a page of another origin the test page tries to load and frame
//   TOLM_TEST_START        "1": the page calls "runtime_start" before it reports "ready"
//   TOLM_TEST_PROXY_PORT   the port "runtime_start" points the system proxy at (default 7890)
#pragma once

#include <map>
#include <string>

#include "src/run/run.hpp"

namespace tolm::test_app {

struct PageSettings {
    std::string mode = "normal";
    std::string quit_answer = "background";
    std::string foreign_url;
    bool start = false;
};

PageSettings settings_from_environment();
// index.html and test.js of the test page.
std::map<std::string, std::string> page_files(const PageSettings& settings);
// The options of tolm-test-app.
run::Options options(std::vector<std::string> argv);

}  // namespace tolm::test_app
