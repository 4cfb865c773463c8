// Number and progress formatting used by the console and log.
#include <gtest/gtest.h>

#include <string>

#include "console.h"
#include "scan.h"

// INT64_MIN is the edge case: its magnitude does not fit in int64_t, so the digits cannot come
// from simply negating the value.
TEST(FormatDecimal, PlainDecimal) {
    struct Case {
        int64_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {65535, "65535"},
        {-2147483648LL, "-2147483648"},
        {INT64_MIN, "-9223372036854775808"},
    };
    // The returned value bounds the string, so no terminating zero is relied on; the longest text
    // here takes 20 of the 24 bytes.
    for (const Case& c : cases) {
        char buf[24];
        EXPECT_EQ(std::string(buf, FormatDecimal(c.value, buf)), c.text);
    }
}

// In hundredths of a percent, 2 of 3 is 6666.67, giving 66.67. The last case needs more than 32
// bits once done is scaled up.
TEST(FormatProgress, RoundsHalvesUpWithIntegers) {
    struct Case {
        uint32_t done, total;
        const char* text;
    } cases[] = {
        {512, 16384, "3.13% done"},  // 3.125 rounds up
        {2048, 16384, "12.50% done"},
        {16384, 16384, "100.00% done"},
        {1, 3, "33.33% done"},
        {2, 3, "66.67% done"},
        {1, 200000, "0.00% done"},  // 0.0005 is below half a hundredth
        {1, 20000, "0.01% done"},   // 0.005 rounds up
        {4294967295u, 4294967295u, "100.00% done"},
    };
    // The fraction is printed on failure because two cases expect the same "100.00% done".
    for (const Case& c : cases) {
        char buf[24];
        EXPECT_EQ(std::string(buf, FormatProgress(c.done, c.total, buf)), c.text) << c.done << "/" << c.total;
    }
}
