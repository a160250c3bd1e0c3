// Included before everything else in the engine and its tests when they are built for testing (see
// tests/engine/CMakeLists.txt): Eigen's assertions stay on in an optimised build, so that the heap check of
// EIGEN_RUNTIME_NO_MALLOC (and Eigen's index and size checks) stop a test instead of passing unseen.
#pragma once

#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void morvek_eigen_assertion_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: Eigen assertion failed: %s\n", file, line, condition);
    std::abort();
}

#define eigen_assert(x) ((x) ? (void)0 : morvek_eigen_assertion_failed(#x, __FILE__, __LINE__))
#endif
