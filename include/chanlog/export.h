// SPDX-License-Identifier: MIT
// What the shared library exports: the public API and nothing else, so that its internals can
// change without breaking programs linked against it.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define CHANLOG_API __attribute__((visibility("default")))
#else
#define CHANLOG_API
#endif
