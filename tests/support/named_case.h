// SPDX-License-Identifier: MIT
// Rows of table tests: each is shown, and its test named, by its name.
#pragma once

#include <ostream>
#include <string>

namespace vorn::test {

struct NamedCase {
    const char* name;
};

inline std::ostream& operator<<(std::ostream& os, const NamedCase& row) {
    return os << row.name;
}

// The name INSTANTIATE_TEST_SUITE_P gives a row's test: the row's name.
inline const auto CaseName = [](const auto& info) { return std::string(info.param.name); };

}  // namespace vorn::test
