// SPDX-License-Identifier: MIT
// The options of vorn-cmd and vorn-demo, as tables of the programs' one
// option parser (option_table.h).
#pragma once

#include "option_table.h"

namespace vorn::app {

using vorn::kStopParsing;
using vorn::OptionHandler;
using vorn::OptionHelp;
using vorn::OperandHandler;
using vorn::OptionTable;
using vorn::ParseOptions;
using vorn::ProgramOption;

// vorn-cmd's and vorn-demo's own options, beside --help, --version and --.
enum AppOption { kTrace = 1, kFixed, kTimeout, kTailWait, kList, kFind };

// vorn-cmd's options and vorn-demo's, in the order --help lists them.
const OptionTable& CmdOptions();
const OptionTable& DemoOptions();

}  // namespace vorn::app
