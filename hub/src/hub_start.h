// SPDX-License-Identifier: MIT
// What every platform's main does alike: the command line's answers that
// serve nothing (--help, --version, a wrong option), and the options in
// force, the configuration file's with the command line's over them.
#pragma once

#include <optional>
#include <string>

#include "hub_options.h"

namespace vorn::hub {

// The exit status where the command line asks for no hub (its help, its
// version, or a wrong option told on standard error); nothing to serve.
std::optional<int> AnswerWithoutServing(const HubOptions& commandLine);

// The command line over the configuration file (--config, else the
// default where it exists). "" with `options` set, or what is wrong.
std::string ResolveOptions(const HubOptions& commandLine, HubOptions& options);

}  // namespace vorn::hub
