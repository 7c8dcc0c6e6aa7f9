// The word splitter of the messenger's text grammar, shared by the user model,
// the applications and the A2A model. No windows.h here.
#pragma once

#include <cstddef>

// Takes the next word of text into token (capacity tokenSize, NUL-terminated,
// at most tokenSize - 1 bytes kept; the rest of a longer word is skipped).
// Leading white space is skipped. The word ends at the end of the text, at white
// space, and at the first byte of delimiter when one is given; with no delimiter
// (null) at any ASCII punctuation. Bytes of 0x80 and above never end a word.
// Returns the byte after the ending byte, or null when the word ended at the end.
const char* nextToken(const char* text, char* token, size_t tokenSize, const char* delimiter);

template <size_t N>
const char* nextToken(const char* text, char (&token)[N], const char* delimiter) {
    return nextToken(text, token, N, delimiter);
}
