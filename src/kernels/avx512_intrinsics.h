// The intrinsics of the AVX-512 kernel files (built with -mavx512f). GCC 12's AVX-512 headers
// start conversions from an "undefined" register, which its uninitialised-value warning
// mistakes for a read: the files that include this header build without that warning.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
