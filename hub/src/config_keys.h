// SPDX-License-Identifier: MIT
// Every key of the hub's configuration file, written once: the parser
// takes no other, --help lists them, and a test holds hub.toml and the
// manual to them.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vorn::hub {

struct ConfigKey {
    const char* table;  // "" for the file's top, "http", "mqtt", "limits", "controller"...
    const char* key;    // "NAME" for a table whose keys are names of the user's
};

const std::vector<ConfigKey>& ConfigKeys();
// The keys of one table, for the parser.
std::set<std::string> KeysOf(const std::string& table);
// The keys by table, for --help, each line begun with a space:
// " name; [http] listen token_file names; ...".
std::string ConfigKeysText();

}  // namespace vorn::hub
