// The default window icon: the application's orb at 32 x 32, raw RGBA compiled into the program.
#pragma once

#include "platform/shell/context.hpp"

namespace tolm::run {

shell::RgbaIcon window_icon();

}  // namespace tolm::run
