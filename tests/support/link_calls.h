// SPDX-License-Identifier: MIT
// Calls on a link as the tests make them: texts as bytes, a command and its
// answer or error in one go, the error an action raises.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vorn/serio.h"

namespace vorn::test {

// The text in the code page the link sends and receives in.
inline std::string Narrow(const CString& text) {
    return vorn::ToAnsiBytes(text);
}

struct Exchange {
    int32_t code = 0;
    std::string answer;
    std::string message;
};

// Sends one command and collects its answer or the error it raised.
inline Exchange Ask(CVORNSerio& link, const wchar_t* command) {
    Exchange result;
    CString answer;
    try {
        link.SendCmd(command);
        link.GetResponse(answer);
    } catch (CVORNRs232IoError error) {
        result.code = error.m_nCode;
        result.message = Narrow(error.m_strMessage);
    }
    result.answer = Narrow(answer);
    return result;
}

// The error that `action` raises; fails the test if none.
template <typename Action>
CVORNRs232IoError Raised(Action action) {
    try {
        action();
    } catch (CVORNRs232IoError error) {
        return error;
    }
    ADD_FAILURE() << "no CVORNRs232IoError raised";
    return CVORNRs232IoError(0, L"");
}

// Runs `action`; an error it raises fails the test with its message.
template <typename Action>
void WithoutError(Action action) {
    try {
        action();
    } catch (CVORNRs232IoError error) {
        ADD_FAILURE() << Narrow(error.m_strMessage);
    }
}

}  // namespace vorn::test
