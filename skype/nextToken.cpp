/*
 * Splits the messenger's text into words: skips leading blanks, then copies bytes until a blank,
 * the given delimiter or (with none) ASCII punctuation. It copies only what the buffer holds, and
 * trims a cut word so it never ends halfway through a two-byte CP932 character.
 */
#include "skype/nextToken.h"

#include "common/text.h"

namespace {

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Printable ASCII that is neither a letter nor a digit, such as ',' or ':'. Space is left to
// isBlank.
bool isPunctuation(unsigned char c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return c > ' ' && c < 0x7F && !alnum;
}

// Blanks always end a word; a given delimiter replaces the punctuation rule, and only its first
// byte counts.
bool endsWord(unsigned char c, const char* delimiter) {
    if (isBlank(c))
        return true;
    if (delimiter)
        return c == static_cast<unsigned char>(delimiter[0]);
    return isPunctuation(c);
}

// A cut word must not end in the first half of a two-byte character.
size_t dropDanglingLeadByte(const char* token, size_t kept) {
    // Lead bytes can only be told apart by walking from the start. With kept 2 and bytes "A" plus
    // a lead byte, i stops at 1, so only "A" stays.
    size_t i = 0;
    while (i < kept) {
        bool lead = isCp932LeadByte(static_cast<unsigned char>(token[i]));
        if (lead && i + 1 >= kept)
            return i;
        i += lead ? 2 : 1;
    }
    return kept;
}

} // namespace

const char* nextToken(const char* text, char* token, size_t tokenSize, const char* delimiter) {
    size_t kept = 0;
    bool cut = false;
    const char* p = text;
    if (p) {
        while (*p && isBlank(static_cast<unsigned char>(*p)))
            ++p;
        // Scanning continues past a full buffer so that p still lands on the byte that ended the
        // word.
        for (; *p; ++p) {
            if (endsWord(static_cast<unsigned char>(*p), delimiter))
                break;
            if (token && kept + 1 < tokenSize)
                token[kept++] = *p;
            else
                cut = true;
        }
    }
    if (cut && token)
        kept = dropDanglingLeadByte(token, kept);
    if (token && tokenSize > 0)
        token[kept] = '\0';
    // A null text or a word that reached the end yields null. Otherwise the ending byte is
    // skipped: ',' on "a, b" returns " b".
    if (!p || *p == '\0')
        return nullptr;
    return p + 1;
}
