// Opening the checkout page of a wallet top-up the control plane created: only an "https://" address is
// handed to the URL opener, and a page that could not be opened answers an error that still carries the
// top-up's id and address (the top-up itself stays created).
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "src/app_commands/errors.hpp"
#include "src/control_plane/server_list.hpp"

namespace tolm::app_commands::topup {

// A top-up as created: {"topup_id", "checkout_url" (null when absent), "denomination_cents"}.
using control_plane::servers::MyServerTopup;

// Hands one URL to the system's browser (the shell's opener, a recorder in tests); the error's text.
using Opener = std::function<base::Result<void, std::string>(const std::string& url)>;

// "checkout_url_not_https" (logged, nothing opened) unless the address begins with "https://"; else the
// opener's outcome.
base::Result<void, std::string> open_checkout_url(const Opener& opener, const std::string& url);

// The record on success; INTERNAL {"reason": "checkout_open_failed", "topup_id", "checkout_url"} (logged as
// "[topup] 收银台打开失败：{}") when the page was not opened.
errors::CommandResult finish_topup(MyServerTopup topup, const base::Result<void, std::string>& opened);

// Both steps: the page opened when the record has one, then the answer.
errors::CommandResult open_and_finish(MyServerTopup topup, const Opener& opener);

}  // namespace tolm::app_commands::topup
