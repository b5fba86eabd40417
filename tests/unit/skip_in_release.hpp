// Lock checks exist only in debug builds; their tests skip in release.
#pragma once

#include <gtest/gtest.h>

#ifdef NDEBUG
#define SKIP_IN_RELEASE() GTEST_SKIP() << "lock checks are compiled out of release builds"
#else
#define SKIP_IN_RELEASE() static_cast<void>(0)
#endif
