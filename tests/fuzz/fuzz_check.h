// The fuzz targets' check: says which check failed, and where, before the
// fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define CHECK(condition, ...)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "check failed: %s (%s line %d)\n", #condition, __FILE__, __LINE__); \
      std::fprintf(stderr, __VA_ARGS__);                                                       \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)
