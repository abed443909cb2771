// The window's language at this moment, for what the tools write for the window (their cards' questions and
// buttons): the stored choice resolved against the desktop's language.
#pragma once

#include <string>

namespace tolm::app_tools {

// "zh" or "en": the setting "app_language" of the process's store ("system" when no store is open) resolved
// against the system's language tag.
std::string ui_language();

}  // namespace tolm::app_tools
