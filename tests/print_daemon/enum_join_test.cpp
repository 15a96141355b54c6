// Joining destination names never writes past the work buffer.
#include "api_handlers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct JoinCase {
    size_t size;
    std::vector<const char*> names;
    std::string text; // buffer content after the appends, separators included
};

TEST(EnumJoin, NamesThatWouldNotFitEndTheListAtTheLastWholeName)
{
    const JoinCase cases[] = {
        {16, {"A", "BC"}, "A;BC;"},
        {5, {"A", "BC"}, "A;BC;"},   // the last ";" becomes the NUL: exactly full
        {4, {"A", "BC"}, "A;"},      // "BC" would need one byte more
        {4, {"A", "BC", "D"}, "A;"}, // the list ends at the first name that does not fit
        {6, {"ABCDEF"}, ""},
        {7, {"ABCDEF"}, "ABCDEF;"},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.size + 8, '#');
        size_t used = 0;
        for (const char* name : c.names)
            if (!AppendPrinterName(buffer.data(), c.size, used, name))
                break;
        EXPECT_EQ(std::string(buffer.data(), used), c.text) << "size " << c.size;
        for (size_t i = c.size; i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], '#') << "wrote past the buffer, size " << c.size;
    }
}

TEST(EnumJoin, FullWorkBufferHoldsOnlyWholeNames)
{
    std::vector<char> buffer(kEnumBufferSize);
    std::string name(127, 'p');
    size_t used = 0, appended = 0;
    while (AppendPrinterName(buffer.data(), buffer.size(), used, name.c_str()))
        ++appended;
    EXPECT_EQ(appended, kEnumBufferSize / 128);
    EXPECT_EQ(used, appended * 128);
    EXPECT_LE(used, kEnumBufferSize);
}

} // namespace
