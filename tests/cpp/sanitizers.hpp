#pragma once
// Whether this test build runs under AddressSanitizer: GCC defines
// __SANITIZE_ADDRESS__, Clang answers __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define QUORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVEL_TEST_ASAN 1
#endif
#endif
#ifndef QUORVEL_TEST_ASAN
#define QUORVEL_TEST_ASAN 0
#endif
