// String functions of the print programs. All work on caller-owned,
// NUL-terminated strings and never allocate on the heap.
#pragma once

#include <cstdint>

// Offset of the first occurrence of pattern in string, -1 if none. An empty
// pattern gives 0. Neither argument may be null.
int TovPrnStrIndexOf(const char* string, const char* pattern);

// Offset of the last non-overlapping occurrence found scanning from the start
// ("aa" in "aaa" gives 0); -1 if none, or for a null or empty argument.
int TovPrnStrLastIndexOf(const char* string, const char* pattern);

// Writes source[begin, min(end, strlen(source))) to destination. Leaves the
// destination untouched when begin lies beyond the end of the source.
void TovPrnStrSubstring(char* destination, const char* source, uint64_t begin, uint64_t end);

// Replaces the first occurrence of pattern in place, within the room the old
// text occupied from that occurrence on.
void TovPrnStrReplaceFirst(char* string, const char* pattern, const char* replacement);

// Replaces every occurrence in place, searching from the start after each
// replacement. Refuses (and leaves the string alone) an empty pattern or a
// replacement that contains the pattern, as either would never end.
void TovPrnStrReplace(char* string, const char* pattern, const char* replacement);

// Copies source without its leading white space into destination (at most
// size bytes with the terminator). Null when an argument is null, when both
// are the same buffer, or when size is 0.
char* TovPrnStrLTrim(char* destination, const char* source, uint64_t size);

// Like TovPrnStrLTrim, then drops the destination's trailing white space. In
// place (destination == source) only the trailing white space goes.
char* TovPrnStrTrimBothSide(char* destination, const char* source, uint64_t size);
