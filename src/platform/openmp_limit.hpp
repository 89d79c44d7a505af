// Tesseract's OpenMP threads compete with the local describer's own workers (one engine per
// core) and made reading a frame about eight times slower on two cores. The OpenMP runtime
// reads its thread limit only when the program is loaded, so a program starts itself once
// more with the limit set. Should that fail it goes on as it is: slower, not wrong.
#pragma once

#include <stdlib.h>
#include <unistd.h>

namespace elvora::platform {

inline void limit_openmp_threads(char** argv) {
    if (::getenv("OMP_THREAD_LIMIT") != nullptr)
        return;
    ::setenv("OMP_THREAD_LIMIT", "1", 1);
    ::execv("/proc/self/exe", argv);
}

}  // namespace elvora::platform
