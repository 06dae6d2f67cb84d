// SPDX-License-Identifier: MIT
#include "config_keys.h"

namespace vorn::hub {

const std::vector<ConfigKey>& ConfigKeys() {
    static const std::vector<ConfigKey> keys = {
        {"", "name"},
        {"http", "listen"},
        {"http", "token_file"},
        {"http", "names"},
        {"http", "refusal"},
        {"mqtt", "host"},
        {"mqtt", "port"},
        {"mqtt", "client_id"},
        {"mqtt", "keepalive"},
        {"mqtt", "prefix"},
        {"mqtt", "username"},
        {"mqtt", "password_file"},
        {"mqtt", "ca_file"},
        {"mqtt", "cert_file"},
        {"mqtt", "key_file"},
        {"mqtt", "memory_bytes"},
        {"limits", "head_bytes"},
        {"limits", "head_fields"},
        {"limits", "head_seconds"},
        {"limits", "body_bytes"},
        {"limits", "keepalive_seconds"},
        {"limits", "connections"},
        {"limits", "raw_idle_seconds"},
        {"record", "file"},
        {"record", "file_bytes"},
        {"actions", "NAME"},
        {"controller", "name"},
        {"controller", "port"},
        {"controller", "listen"},
        {"controller", "mode"},
        {"controller", "timeout_ms"},
        {"controller", "tail_wait_ms"},
    };
    return keys;
}

std::set<std::string> KeysOf(const std::string& table) {
    std::set<std::string> keys;
    for (const ConfigKey& one : ConfigKeys()) {
        if (table == one.table) {
            keys.insert(one.key);
        }
    }
    if (table.empty()) {  // the tables themselves
        keys.insert({"http", "mqtt", "limits", "record", "actions", "controller"});
    }
    return keys;
}

std::string ConfigKeysText() {
    constexpr size_t kWidth = 78;
    std::string text;
    size_t lineStart = 0;
    const auto add = [&](const std::string& word) {
        if (text.size() - lineStart + word.size() + 1 > kWidth) {
            text += "\n ";
            lineStart = text.size() - 1;
        }
        text += " " + word;
    };
    std::string table = "-";
    for (const ConfigKey& one : ConfigKeys()) {
        if (table != one.table) {
            table = one.table;
            if (!text.empty()) {
                text += ";";
            }
            if (!table.empty()) {
                add(table == "controller" ? "[[controller]]" : "[" + table + "]");
            }
        }
        add(one.key);
    }
    return text + "\n";
}

}  // namespace vorn::hub
