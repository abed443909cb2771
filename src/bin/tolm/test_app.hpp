// The program as the window tests run it (tolm-test-app): the real start-up, shell and lifecycle, with a test
// page in place of the front end, the real command table and a fake service object whose "runtime_start"
// points the system proxy at a port through the real controller. The page reports what it saw as "REPORT
// {json}" lines on the standard output. Driven by the environment:
//   TOLM_TEST_PAGE         "normal" (default): run the checks; "silent": never send a command; "program":
//                          no test page: the program's own front end and start-up wiring (see
//                          program_options), against the control plane the next three name
//   TOLM_TEST_CONTROL_PLANE_URL  the control plane's origin ("https://127.0.0.1:port")
//   TOLM_TEST_CONTROL_PLANE_CA   the PEM file of the authority that signed its certificate
//   TOLM_TEST_SIGNING_KEY        "key id:public key" of the node-credential signatures it makes
//   TOLM_TEST_QUIT_ANSWER  what the page answers to "quit-requested": "background" (default) or "quit"
//   TOLM_TEST_FOREIGN_URL  a page of another origin the test page tries to load and frame
//   TOLM_TEST_START        "1": the page calls "runtime_start" before it reports "ready"
//   TOLM_TEST_PROXY_PORT   the port "runtime_start" points the system proxy at (default 7890)
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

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
// The options of the program itself over `assets` (its packed front end), with the control-plane client
// pointed at the test server and its signing key trusted, as the environment names them. Only this test
// program reads those variables; the shipped one always talks to the built-in origin.
run::Options program_options(std::vector<std::string> argv, std::shared_ptr<const shell::AssetSource> assets);

}  // namespace tolm::test_app
