// SPDX-License-Identifier: MIT
// The Win32 port itself: the device path, and the system number kept from
// the call that failed.
#include <gtest/gtest.h>
#include <windows.h>

#include "serial_port.h"

namespace {

TEST(Win32Port, DevicePathIsTheNameBehindTheDevicePrefix) {
    const auto port = vorn::CreatePlatformSerialPort();
    EXPECT_EQ(port->BuildDevicePath(L"COM3").Str(), L"\\\\.\\COM3");
    EXPECT_EQ(port->BuildDevicePath(L"COM12").Str(), L"\\\\.\\COM12");
    EXPECT_EQ(port->BuildDevicePath(L"").Str(), L"\\\\.\\");
    // A device path is used as it is.
    EXPECT_EQ(port->BuildDevicePath(L"\\\\.\\COM12").Str(), L"\\\\.\\COM12");
    EXPECT_EQ(port->BuildDevicePath(L"\\\\?\\GLOBALROOT\\Device\\Serial0").Str(),
              L"\\\\?\\GLOBALROOT\\Device\\Serial0");
}

TEST(Win32Port, KeepsTheNumberOfTheCallThatFailed) {
    const auto port = vorn::CreatePlatformSerialPort();
    port->BuildDevicePath(L"COM77");
    ASSERT_FALSE(port->OpenExclusive());
    EXPECT_EQ(port->LastSystemError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // Whatever runs afterwards leaves the number alone.
    ::SetLastError(ERROR_ACCESS_DENIED);
    vorn::CString text;
    EXPECT_TRUE(port->DescribeSystemError(ERROR_FILE_NOT_FOUND, text));
    EXPECT_EQ(port->LastSystemError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
