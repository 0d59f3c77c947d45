// 16-bit strings (wide_str, host order, zero-terminated), their big-endian
// byte-pair form and UTF-8.
#pragma once
#include <cstdint>

int wstoutf8(char *dst, const char16_t *src, int size, int *count);
