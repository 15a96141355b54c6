// String functions of the print programs.
#include "private_log.h"
#include "tov_prn_str.h"
#include "tov_trace_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using tovtest::TraceEntries;
using tovtest::TraceEntry;

namespace {


// Runs the string functions over tables of inputs and compares return values, buffer contents and,
// for the two index functions, the trace records. Trace records pile up in one file that the
// fixture empties before each test, so loops that expect an exact list empty it again before each
// call. Functions that write get a buffer with known contents first, which tells an untouched
// buffer from one that was written empty. The replace tests also watch the bytes behind the text.
class StrTest : public ::testing::Test {
protected:
    void SetUp() override { tovtest::ResetTraces(); }
};

TEST_F(StrTest, IndexOf)
{
    // Indexes count from 0 and the first match wins, so "dsk" in "dskdsk" gives 0. An empty
    // pattern matches at 0, while a pattern longer than the text gives -1.
    struct Case {
        const char* text;
        const char* pattern;
        int index;
    } cases[] = {
        {":dsk7", "dsk", 1}, {":dsk7", "xyz", -1}, {"dskdsk", "dsk", 0},
        {"abc", "", 0},      {"", "a", -1},        {"ab", "abc", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TovPrnStrIndexOf(c.text, c.pattern), c.index) << c.text << " / " << c.pattern;
    EXPECT_TRUE(TraceEntries().empty()) << "IndexOf does not trace";
}

TEST_F(StrTest, LastIndexOfFindsTheLastNonOverlappingOccurrence)
{
    // The scan goes from the left and continues behind each match. In "aaa" the match at 0 leaves
    // just "a", so the answer is 0 and not the overlapping 1; in "aaaa" a second match follows at
    // 2. The trace shows the text from the last match onwards, with the index counted from the
    // start of the whole text.
    struct Case {
        const char* text;
        const char* pattern;
        int index;
        const char* trace;
    } cases[] = {
        {"a:b:c:d", ":", 5, "find : in :d at 5"},
        {"aaa", "aa", 0, "find aa in aaa at 0"},
        {"aaaa", "aa", 2, "find aa in aa at 2"},
        {"Office:user:app7x", ":", 11, "find : in :app7x at 11"},
        {"abab", "ab", 2, "find ab in ab at 2"},
    };
    for (const auto& c : cases) {
        tovtest::ResetTraces();
        EXPECT_EQ(TovPrnStrLastIndexOf(c.text, c.pattern), c.index) << c.text;
        EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModPrintUtil, 2, c.trace}})) << c.text;
    }
}

TEST_F(StrTest, LastIndexOfRefusesMissingNullAndEmptyPatterns)
{
    // Both kinds of refusal return -1, and the trace alone tells a pattern that was not found from
    // a null or empty argument. An empty pattern is refused here although TovPrnStrIndexOf accepts
    // it.
    struct Case {
        const char* text;
        const char* pattern;
        const char* trace;
    } cases[] = {
        {"Printer", ":", "cannot find : in Printer"},
        {nullptr, ":", "invalid parameter"},
        {"a:b", nullptr, "invalid parameter"},
        {"a:b", "", "invalid parameter"},
        {"", "", "invalid parameter"},
    };
    for (const auto& c : cases) {
        tovtest::ResetTraces();
        EXPECT_EQ(TovPrnStrLastIndexOf(c.text, c.pattern), -1) << c.trace;
        EXPECT_EQ(TraceEntries(), (std::vector<TraceEntry>{{kModPrintUtil, 4, c.trace}}));
    }
}

TEST_F(StrTest, Substring)
{
    struct Case {
        // begin is included and end is not, so 2..4 of "abcdef" is "cd", and an end past the text
        // is cut to its length. A begin up to the length 6 with nothing to copy writes an empty
        // string; a begin beyond it leaves the destination alone, even when end is smaller still.
        uint64_t begin, end;
        const char* result;
    } cases[] = {
        {2, 4, "cd"}, {2, 100, "cdef"}, {0, 6, "abcdef"}, {6, 9, ""}, {4, 2, ""}, {3, 3, ""},
        {7, 9, "untouched"}, {UINT64_MAX, 1, "untouched"},
    };
    for (const auto& c : cases) {
        char destination[16] = "untouched";
        TovPrnStrSubstring(destination, "abcdef", c.begin, c.end);
        EXPECT_STREQ(destination, c.result) << c.begin << ".." << c.end;
    }
}

// A string in a buffer with guard bytes behind its terminator: replacing
// must never write beyond the space the string had.
struct Guarded {
    char buffer[64];
    size_t size;
    // size counts the terminator, so "ab" takes 3 bytes and the guard covers bytes 3 to 63. The
    // text with its terminator must fit into the 64 bytes.
    explicit Guarded(const char* text) : size(strlen(text) + 1)
    {
        memset(buffer, '#', sizeof buffer);
        memcpy(buffer, text, size);
    }
    bool guard_intact() const
    {
        for (size_t i = size; i < sizeof buffer; ++i)
            if (buffer[i] != '#')
                return false;
        return true;
    }
};

TEST_F(StrTest, ReplaceFirstAndReplace)
{
    // Replace starts over on its own result until the pattern is gone: "aaaa" with "aa" to "a"
    // becomes "aaa", "aa" and finally "a", where one pass would stop at "aa". A result that
    // outgrows the text is cut at the end: "xaby" has room for 4 characters, so "x123y" ends as
    // "x123".
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* first; // after TovPrnStrReplaceFirst
        const char* all;   // after TovPrnStrReplace
    } cases[] = {
        {"aabab", "ab", "x", "axab", "axx"},
        {"abc", "zz", "x", "abc", "abc"},
        {"aaaa", "aa", "a", "aaa", "a"},
        {"a-b-c", "-", "+", "a+b-c", "a+b+c"},
        {"name", "name", "", "", ""},
        // A longer replacement fits only into the old text's room.
        {"xaby", "ab", "123", "x123", "x123"},
        {"ab", "ab", "12345", "12", "12"},
    };
    for (const auto& c : cases) {
        Guarded first(c.text);
        TovPrnStrReplaceFirst(first.buffer, c.pattern, c.replacement);
        EXPECT_STREQ(first.buffer, c.first) << c.text;
        EXPECT_TRUE(first.guard_intact()) << c.text;

        Guarded all(c.text);
        TovPrnStrReplace(all.buffer, c.pattern, c.replacement);
        EXPECT_STREQ(all.buffer, c.all) << c.text;
        EXPECT_TRUE(all.guard_intact()) << c.text;
    }
}

TEST_F(StrTest, ReplaceRefusesPatternsThatWouldNeverEnd)
{
    struct Case {
        const char* pattern;
        const char* replacement;
    } cases[] = {
        {"", "x"},      // found everywhere
        {"a", "ba"},    // every replacement brings the pattern back
        {"ab", "ab"},
        {"b", "bb"},
    };
    for (const auto& c : cases) {
        // Each pattern of the table occurs in this text, so an unchanged text means the call was
        // refused rather than that nothing matched. For "ab" to "ab" the point is that the call
        // returns at all.
        Guarded text("abab");
        TovPrnStrReplace(text.buffer, c.pattern, c.replacement);
        EXPECT_STREQ(text.buffer, "abab") << "'" << c.pattern << "' -> '" << c.replacement << "'";
        EXPECT_TRUE(text.guard_intact());
    }
}

TEST_F(StrTest, LeftTrim)
{
    char destination[32] = "old";
    EXPECT_EQ(TovPrnStrLTrim(destination, "\t \n ab c ", sizeof destination), destination);
    EXPECT_STREQ(destination, "ab c ");

    // The size includes the terminator: 4 leaves room for "abc" once the two spaces are skipped.
    EXPECT_EQ(TovPrnStrLTrim(destination, "  abcdef", 4), destination) << "bounded by the size";
    EXPECT_STREQ(destination, "abc");

    EXPECT_EQ(TovPrnStrLTrim(destination, "   ", sizeof destination), destination);
    EXPECT_STREQ(destination, "");

    // Source and destination must differ. The same buffer, a null pointer or a size of 0 gives a
    // null return and no write.
    strcpy(destination, "  same");
    EXPECT_EQ(TovPrnStrLTrim(destination, destination, sizeof destination), nullptr);
    EXPECT_STREQ(destination, "  same") << "the same buffer is left alone";
    EXPECT_EQ(TovPrnStrLTrim(nullptr, "x", 4), nullptr);
    EXPECT_EQ(TovPrnStrLTrim(destination, nullptr, 4), nullptr);
    EXPECT_EQ(TovPrnStrLTrim(destination, "x", 0), nullptr);
    EXPECT_STREQ(destination, "  same");
}

TEST_F(StrTest, TrimBothSides)
{
    // In its own buffer a string loses just the blanks at its end, so "\tname  " keeps the tab. A
    // string of blanks alone still becomes empty, since all of it counts as the end.
    struct Case {
        const char* source;
        const char* into_other; // trimmed into another buffer
        const char* in_place;   // trimmed in its own buffer
    } cases[] = {
        {"\tname  ", "name", "\tname"},
        {"  a b \r\n", "a b", "  a b"},
        {"plain", "plain", "plain"},
        {" \t ", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        char other[32] = "old";
        EXPECT_EQ(TovPrnStrTrimBothSide(other, c.source, sizeof other), other);
        EXPECT_STREQ(other, c.into_other) << "'" << c.source << "'";

        char own[32];
        strcpy(own, c.source);
        EXPECT_EQ(TovPrnStrTrimBothSide(own, own, sizeof own), own);
        EXPECT_STREQ(own, c.in_place) << "'" << c.source << "'";
    }
    char buffer[8] = "keep";
    EXPECT_EQ(TovPrnStrTrimBothSide(nullptr, "x", 8), nullptr);
    EXPECT_EQ(TovPrnStrTrimBothSide(buffer, nullptr, 8), nullptr);
    EXPECT_STREQ(buffer, "keep");
}

} // namespace
