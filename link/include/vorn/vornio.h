// SPDX-License-Identifier: MIT
// The abstract controller link.
#pragma once

#include <cstdint>

#include "vorn/export.h"
#include "vorn/text.h"

class VORN_API CVornio {
public:
    // The link's text type (vorn::CString), by the name its members use.
    using CString = vorn::CString;

    CVornio() : m_strName(L"VORN") {}
    virtual ~CVornio() = 0;

    virtual int32_t Close() = 0;
    virtual int32_t SendCmd(CString command) = 0;
    virtual int32_t GetResponse(CString& answer) = 0;
    virtual bool IsOpen() = 0;

protected:
    CVornio(const CVornio&) = default;
    CVornio& operator=(const CVornio&) = default;

    CString m_strName;
};

inline CVornio::~CVornio() = default;
