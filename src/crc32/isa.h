// Enabling an instruction set for one function at a time, on every compiler.
//
// Each ISA's code is compiled with a target attribute per function (empty on
// MSVC, which lets any function use any intrinsic), never with per-file flags
// such as -mavx2: a file compiled with those flags may turn any inline
// function it uses (std::memcpy wrappers, the math in math.h) into AVX code,
// and the linker may then keep that copy for every caller, the baseline ones
// included. With per-function attributes every shared inline function is
// compiled for the baseline, and each ISA's own helpers live in that ISA's
// namespace inside an unnamed one, so no other file can pick them up.
#pragma once

#if defined(__x86_64__) || defined(_M_X64)
#define QEV_CRC32_X86_64 1
#elif defined(__aarch64__) || defined(_M_ARM64)
#define QEV_CRC32_AARCH64 1
#ifndef __AARCH64EB__
// The NEON engine reads vector lanes in memory order: little-endian only.
#define QEV_CRC32_NEON 1
#endif
#endif

// The plain C++ engine is the fastest path only where no vector engine
// exists. x86-64 always has SSE2, so there it is built only where a path can
// be forced for testing (QEV_CRC32_ALL_PATHS, every build but a release),
// and a shipped x86-64 program does not carry it.
#if !defined(QEV_CRC32_X86_64) || defined(QEV_CRC32_ALL_PATHS)
#define QEV_CRC32_PORTABLE 1
#endif

#define QEV_PRAGMA(text) _Pragma(#text)

#if defined(__GNUC__) || defined(__clang__)
#define QEV_TARGET(isa) __attribute__((target(isa)))
#define QEV_INLINE inline __attribute__((always_inline))
#define QEV_NOINLINE __attribute__((noinline))
#define QEV_UNROLL(n) QEV_PRAGMA(GCC unroll n)
#else
#define QEV_TARGET(isa)
#define QEV_INLINE __forceinline
#define QEV_NOINLINE __declspec(noinline)
#define QEV_UNROLL(n)
#endif

#ifdef QEV_CRC32_X86_64
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 warns falsely about '__Y' (deliberately undefined vectors) inside
// its own AVX-512 headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif
