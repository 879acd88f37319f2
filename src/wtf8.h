// WTF-8: UTF-8 that also carries the unpaired surrogates of UTF-16, so that
// every sequence of 16-bit units, and so every Windows name, has exactly one
// byte form and back. Plain computation, built and tested on every platform;
// only the Windows files call it.
#pragma once

#include <cstddef>

// Stores the WTF-8 form of count units in bytes, where that is not null, and
// gives its length. A high and a low surrogate in a row are one character
// of four bytes; any other surrogate is written alone, as three bytes.
std::size_t wtf8_from_utf16(const char16_t* units, std::size_t count, unsigned char* bytes);

// Stores the UTF-16 form of size bytes in units, where that is not null, and
// gives its length in units. exact is set to whether the bytes are WTF-8;
// where they are not, each byte that begins no sequence becomes U+FFFD.
// Refused as not WTF-8: overlong forms, points above U+10FFFF, bytes that
// begin no sequence, a sequence cut short, and a surrogate pair written as
// two 3-byte sequences, which would give one name two byte forms.
std::size_t utf16_from_wtf8(const unsigned char* bytes, std::size_t size, char16_t* units, bool& exact);

// How many bytes at the end of size bytes are the start of a sequence that
// the end cuts off: 0 to 3. A writer that holds them back until the next
// bytes arrive never splits a character.
std::size_t wtf8_cut_tail(const unsigned char* bytes, std::size_t size);
