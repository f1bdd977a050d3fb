// The value of one hexadecimal digit, for every decoder of hexadecimal text
// (escapes, hashes, addresses).
#pragma once

// 0 to 15, or -1 where `c` is no hexadecimal digit (either case).
inline constexpr int ZELK_HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
