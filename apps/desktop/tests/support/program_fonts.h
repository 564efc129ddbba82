// A headless driver with the program's own font families ("Brinvel UI",
// "Brinvel Medium", ...), as install_fonts sets them, instead of the
// toolkit's system stand-ins.
#pragma once
#include <memory>

#include "base/result.h"
#include "gui/headless.h"

namespace brinvel::testing {

Result<std::unique_ptr<gui::Headless>> headless_with_program_fonts(gui::HeadlessOptions options = {});

}  // namespace brinvel::testing
