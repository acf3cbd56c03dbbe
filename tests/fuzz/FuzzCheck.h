#pragma once

#include <cstdio>
#include <cstdlib>

// A crash the fuzzer reports: a property of the decoder that the input broke.
#define ZV_FUZZ_CHECK(condition)                                                        \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)
