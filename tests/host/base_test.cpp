// Base library: bounded copies, status texts, localisation, record formatting.
#include "tov_trace_ids.h"
#include "tovbase.h"
#include "tovmsg.h"
#include "common/record.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

// Checks the base library by its results: the bounded copy and append calls, the texts for status
// codes and catalogue messages, the numbers behind the trace names, and the record formatter.
// Several tests loop over a table, so a new case is one more row. The formatter is judged against
// the C library: safe and libc format the same arguments and SAME compares the two strings. kAll,
// the largest size_t, is passed as a count so that only the destination size limits a copy.
constexpr size_t kAll = static_cast<size_t>(-1);

// A row for both the copy and the append test. size is what the function is told, and it must stay
// below the 16 bytes of the real buffer, because the tests read buffer[size] as a guard.
struct CopyCase {
    const char* initial;
    size_t size;
    const char* source;
    size_t count;
    const char* expected;
};

TEST(BoundedCopy, CopiesAsMuchAsFitsAndTerminates)
{
    const CopyCase cases[] = {
        {"", 8, "abc", kAll, "abc"},
        {"", 4, "abc", kAll, "abc"},     // exactly at the bound
        {"", 4, "abcd", kAll, "abc"},    // one past the bound
        {"", 4, "abcdefgh", kAll, "abc"},
        {"", 1, "abc", kAll, ""},
        {"", 8, "", kAll, ""},
        {"", 8, "abcdef", 2, "ab"},      // an explicit count still limits
    };
    for (const auto& c : cases) {
        char buffer[16];
        // The fill makes the first byte past the told size a guard: with size 4, "abcd" is cut to
        // "abc" with its terminator in buffer[3], and buffer[4] must still be 'Z'.
        memset(buffer, 'Z', sizeof(buffer));
        strcpy(buffer, c.initial);
        // A cut copy returns 0 as well, so the result does not tell a caller that text was lost.
        EXPECT_EQ(tov_strncpy_s(buffer, c.size, c.source, c.count), 0) << c.source;
        EXPECT_STREQ(buffer, c.expected) << c.source << " size " << c.size;
        EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the destination size";
    }
}

TEST(BoundedCopy, AppendsAsMuchAsFitsAndTerminates)
{
    const CopyCase cases[] = {
        {"ab", 8, "cd", kAll, "abcd"},
        {"ab", 5, "cd", kAll, "abcd"},   // exactly at the bound
        {"ab", 5, "cde", kAll, "abcd"},  // past the bound
        {"abcd", 5, "x", kAll, "abcd"},  // already full
        {"", 3, "xyz", kAll, "xy"},
    };
    for (const auto& c : cases) {
        char buffer[16];
        memset(buffer, 'Z', sizeof(buffer));
        // The starting text must be shorter than size, or its own terminator would land on the
        // guard byte: "abcd" with size 5 ends in buffer[4] and leaves buffer[5] alone.
        strcpy(buffer, c.initial);
        EXPECT_EQ(tov_strncat_s(buffer, c.size, c.source, c.count), 0) << c.initial << "+" << c.source;
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(buffer[c.size], 'Z') << "wrote past the destination size";
    }
}

TEST(BoundedCopy, RefusesNullAndZeroSizeWithoutWriting)
{
    char buffer[4] = {'Q', 'Q', 'Q', 0};
    EXPECT_NE(tov_strncpy_s(nullptr, 4, "a", kAll), 0);
    EXPECT_NE(tov_strncpy_s(buffer, 4, nullptr, kAll), 0);
    EXPECT_NE(tov_strncpy_s(buffer, 0, "a", kAll), 0);
    EXPECT_NE(tov_strncat_s(nullptr, 4, "a", kAll), 0);
    EXPECT_NE(tov_strncat_s(buffer, 4, nullptr, kAll), 0);
    EXPECT_NE(tov_strncat_s(buffer, 0, "a", kAll), 0);
    // Checked once after all the refused calls: none of them may even have emptied the buffer.
    EXPECT_STREQ(buffer, "QQQ");
    // With no terminator inside the told size there is no end to append at, so the call must
    // refuse. The array is no C string, hence memcmp.
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_NE(tov_strncat_s(unterminated, 3, "d", kAll), 0);
    EXPECT_EQ(memcmp(unterminated, "abc", 3), 0);
}

TEST(StatusTexts, EveryCodeOfTheSystemHasItsOwnText)
{
    const int codes[] = {0, 43, 48, 70, 77, 186, 187, 188, 189, 190, 191,
                         TRANS_E_INVALID, TRANS_E_CONNECT, TRANS_E_SEND, TRANS_E_RECV,
                         TRANS_E_CLOSED, TRANS_E_TOO_LARGE, TRANS_E_NO_MEMORY, TRANS_E_SOCKET};
    std::set<std::string> seen;
    for (int code : codes) {
        ASSERT_NE(errstr(code), nullptr);
        std::string text = errstr(code);
        // 123456 serves as a code without a text of its own, so a listed code that fell back to
        // the general text fails here; the set then catches two codes sharing one.
        EXPECT_NE(text, errstr(123456)) << code;
        EXPECT_TRUE(seen.insert(text).second) << "text shared: " << text;
    }
    EXPECT_STREQ(errstr(0), "Success");
}

TEST(Localisation, DaemonMessagesTakeTheirArguments)
{
    EXPECT_NE(TovLocaliseInit(), 0);
    char text[256];
    // The catalogue text is itself the format string, so its conversions must fit the arguments: a
    // string here, an int for kMsgSignal.
    snprintf(text, sizeof(text), TovLocalise(kMsgSocketSetUp), "/var/rvl/.tovcups");
    EXPECT_NE(std::string(text).find("/var/rvl/.tovcups"), std::string::npos);
    snprintf(text, sizeof(text), TovLocalise(kMsgSignal), 15);
    EXPECT_NE(std::string(text).find("15"), std::string::npos);
    EXPECT_EQ(std::string(TovLocalise(kMsgSelectFailed)).find('%'), std::string::npos);
    EXPECT_STRNE(TovLocalise(kMsgSelectFailed), TovLocalise(1));
}

// Tests name modules, levels and messages through the shared vocabulary; this
// table pins each name to the number that records and the catalogue carry.
TEST(TraceVocabulary, EachNameStandsForTheNumberInTheRecords)
{
    struct Case {
        const char* name;
        long value;
        long expected;
    };
    const Case cases[] = {
        {"kLevelDetail", kLevelDetail, 1},         {"kLevelProgress", kLevelProgress, 2},
        {"kLevelNotable", kLevelNotable, 3},       {"kLevelError", kLevelError, 4},
        {"kLevelSelectFailed", kLevelSelectFailed, 5},
        {"kModPrintUtil", kModPrintUtil, 111},     {"kModBackend", kModBackend, 112},
        {"kModPrintClient", kModPrintClient, 113}, {"kModSpoolDir", kModSpoolDir, 114},
        {"kModPrintDaemon", kModPrintDaemon, 115}, {"kModCdmDump", kModCdmDump, 14},
        {"kModMonitor", kModMonitor, 218},         {"kMsgSignal", kMsgSignal, 65549},
        {"kMsgSelectFailed", kMsgSelectFailed, 65588},
        {"kMsgSocketSetUp", kMsgSocketSetUp, 65613},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value, c.expected) << c.name;
}

std::string safe(const char* format, ...)
{
    char out[256];
    va_list args;
    va_start(args, format);
    tovhost::format_safe(out, sizeof(out), format, args);
    va_end(args);
    return out;
}

std::string libc(const char* format, ...)
{
    char out[256];
    va_list args;
    va_start(args, format);
    vsnprintf(out, sizeof(out), format, args);
    va_end(args);
    return out;
}

// The arguments are expanded into two calls and so evaluated twice; they must have no side
// effects.
#define SAME(...) EXPECT_EQ(safe(__VA_ARGS__), libc(__VA_ARGS__))

TEST(RecordFormat, SignalSafeFormatterAgreesWithPrintf)
{
    SAME("plain text");
    SAME("%d %i %d", 0, -42, 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, and the literal would have
    // a wider type than %d reads.
    SAME("%d", -2147483647 - 1);
    SAME("%u %x %X %o", 4000000000u, 0xbeefu, 0xbeefu, 8u);
    // The length modifiers must narrow the int that was passed: 300 as unsigned char prints 44.
    SAME("%hhu %hhx %04hx", 300, 255, 0x1234);
    SAME("%ld %lu %lx", -5L, 18446744073709551615UL, 0x1234567890abUL);
    SAME("%lld %zu", -9223372036854775807LL - 1, static_cast<size_t>(77));
    SAME("[%5d|%-5d|%05d|%+d|% d]", 42, 42, 42, 42, 42);
    SAME("[%s|%10s|%-10s|%.2s]", "abc", "abc", "abc", "abc");
    SAME("%c%c", 'o', 'k');
    SAME("100%% sure %#x %#o", 255u, 8u);
    SAME("%.3d %8.3d", 5, 5);
    // Each star takes an argument of its own before the value, giving "   1|2   |x".
    SAME("%*d|%-*d|%.*s", 4, 1, 4, 2, 1, "xy");
    // Compared with a fixed text, since the C standard leaves a null %s undefined.
    EXPECT_EQ(safe("%s", static_cast<const char*>(nullptr)), "(null)");
}

TEST(RecordFormat, OutputIsCutAtTheBufferAndTerminated)
{
    char out[8];
    va_list none{};
    (void)none;
    auto n = [&](const char* format, ...) {
        va_list args;
        va_start(args, format);
        size_t r = tovhost::format_safe(out, sizeof(out), format, args);
        va_end(args);
        return r;
    };
    // The result counts what was stored, 7 of 12 characters, where snprintf would return 12.
    EXPECT_EQ(n("%s", "abcdefghijkl"), 7u);
    EXPECT_STREQ(out, "abcdefg");
}

} // namespace
