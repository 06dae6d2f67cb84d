// SPDX-License-Identifier: MIT
// What the shared link library shows of itself: the classes and functions
// its headers declare, marked VORN_API, and nothing of its insides.
#pragma once

#if defined(_WIN32) || !defined(__GNUC__)
#define VORN_API
#else
#define VORN_API __attribute__((visibility("default")))
#endif
