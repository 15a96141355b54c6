/*
 * Searches, cuts, replaces and trims NUL-terminated strings in buffers the caller supplies. The
 * searches turn the pointer that strstr finds into an offset. Replacing everywhere repeats the
 * single replacement until a search finds nothing, and trimming both sides runs the left trim
 * first and then shortens its result. No state is kept between calls.
 */
#include "tov_prn_str.h"

#include "tov_trace_ids.h"
#include "tovbase.h"

#include <alloca.h>
#include <cctype>
#include <cstring>

namespace {

constexpr size_t kWholeSource = static_cast<size_t>(-1);

bool IsWhite(char c)
{
    // Classified as a signed character, as the rest of the print programs do.
    return isspace(static_cast<signed char>(c)) != 0;
}

} // namespace

int TovPrnStrIndexOf(const char* string, const char* pattern)
{
    const char* found = strstr(string, pattern);
    return found ? static_cast<int>(found - string) : -1;
}

int TovPrnStrLastIndexOf(const char* string, const char* pattern)
{
    // An empty pattern would be found at every position without moving on.
    if (!string || !pattern || !*pattern) {
        TOV_TRACE(kModPrintUtil, kLevelError, "invalid parameter");
        return -1;
    }
    const char* found = strstr(string, pattern);
    if (!found) {
        TOV_TRACE(kModPrintUtil, kLevelError, "cannot find %s in %s", pattern, string);
        return -1;
    }
    size_t length = strlen(pattern);
    // Each search resumes behind the previous match: for ":" in "a:b:c" the match moves from
    // offset 1 to 3, and 3 is returned.
    while (const char* next = strstr(found + length, pattern))
        found = next;
    int offset = static_cast<int>(found - string);
    TOV_TRACE(kModPrintUtil, kLevelProgress, "find %s in %s at %d", pattern, found, offset);
    return offset;
}

void TovPrnStrSubstring(char* destination, const char* source, uint64_t begin, uint64_t end)
{
    uint64_t length = strlen(source);
    if (begin > length)
        return;
    // For "printer" with begin 2 and end 100, stop becomes 7 and the five characters "inter" are
    // copied. A begin equal to the length gets this far and gives an empty string.
    uint64_t stop = end < length ? end : length;
    if (begin >= stop) {
        destination[0] = '\0';
        return;
    }
    size_t count = static_cast<size_t>(stop - begin);
    // memmove, so destination may overlap source.
    memmove(destination, source + begin, count);
    destination[count] = '\0';
}

void TovPrnStrReplaceFirst(char* string, const char* pattern, const char* replacement)
{
    if (!string || !pattern || !replacement)
        return;
    char* found = strstr(string, pattern);
    if (!found)
        return;
    // The text behind the occurrence is overwritten by the replacement, so
    // it is kept on the stack first.
    const char* behind = found + strlen(pattern);
    size_t behind_size = strlen(behind) + 1;
    char* saved = static_cast<char*>(alloca(behind_size));
    tov_strncpy_s(saved, behind_size, behind, kWholeSource);

    // Measured before the string is cut at found, as strlen would give 0 afterwards. Replacing
    // "ab" in "xxabyy" leaves room for 5 bytes, terminator included, which replacement and saved
    // text must share.
    size_t room = strlen(found) + 1;
    *found = '\0';
    tov_strncat_s(found, room, replacement, kWholeSource);
    tov_strncat_s(found, room, saved, kWholeSource);
}

void TovPrnStrReplace(char* string, const char* pattern, const char* replacement)
{
    if (!string || !pattern || !replacement || !*pattern || strstr(replacement, pattern))
        return;
    // Starting over also catches occurrences that a replacement forms: removing "ab" from "aabb"
    // leaves "ab", which goes next.
    while (strstr(string, pattern))
        TovPrnStrReplaceFirst(string, pattern, replacement);
}

char* TovPrnStrLTrim(char* destination, const char* source, uint64_t size)
{
    if (!destination || !source || destination == source || size == 0)
        return nullptr;
    while (*source && IsWhite(*source))
        ++source;
    tov_strncpy_s(destination, static_cast<size_t>(size), source, kWholeSource);
    return destination;
}

char* TovPrnStrTrimBothSide(char* destination, const char* source, uint64_t size)
{
    if (!destination || !source || size == 0)
        return nullptr;
    // The result is ignored on purpose: in place this call returns null and changes nothing, and
    // the text already stands in destination.
    TovPrnStrLTrim(destination, source, size);
    size_t length = strlen(destination);
    while (length > 0 && IsWhite(destination[length - 1]))
        --length;
    destination[length] = '\0';
    return destination;
}
