// glibc 2.36's <sys/pidfd.h> lacks C linkage declarations, so C++ callers
// would link against mangled names; include it through here.
#pragma once

extern "C" {
#include <sys/pidfd.h>
}
