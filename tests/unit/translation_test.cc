// The date chain that carries a journal entry into the next year.
#include <string>

#include <gtest/gtest.h>

#include "utils/assert.h"
#include "utils/translation.h"

namespace {

namespace translation = vek::utils::translation;

// The input's time part is lost at the first step: the date is parsed, moved on a year, formatted,
// then given a midnight time.
std::string carried(const std::string& datetime) {
    return translation::date_to_datetime(
        translation::to_string(translation::next_year(translation::datetime_to_ymd(datetime))));
}

// next_year only adds one to the year. "9999" becomes the five-digit "10000", and an impossible
// month and day pass through untouched.
TEST(Translation, ChainCarriesMonthAndDayIntoTheNextYearAtMidnight) {
    const struct {
        const char* datetime;
        const char* next;
    } cases[] = {
        {"2024-02-29 13:45:10", "2025-02-29 00:00:00"},  // kept, not clamped or carried
        {"2023-12-31 23:59:59", "2024-12-31 00:00:00"},
        {"2024-03-15 10:30:00", "2025-03-15 00:00:00"},
        {"0000-05-06 07:08:09", "0001-05-06 00:00:00"},  // year zero-padded
        {"9999-01-01 00:00:00", "10000-01-01 00:00:00"},
        {"2024-13-45 99:99:99", "2025-13-45 00:00:00"},  // the form only, no range
    };
    for (const auto& c : cases) EXPECT_EQ(carried(c.datetime), c.next) << c.datetime;
}

// The refused texts are a date without a time, a one-digit month, a leading blank, a trailing
// blank, a five-digit year, and the empty text. Each failed check prints a parenthesised location
// ending in translation.h before the throw.
TEST(Translation, TextWithoutTheFormFailsTheCheckAtLine92) {
    const char* refused[] = {
        "2024-02-29", "2024-2-29 10:00:00", " 2024-02-29 10:00:00", "2024-02-29 10:00:00 ", "10000-01-01 00:00:00", "",
    };
    for (const char* text : refused) {
        EXPECT_FALSE(translation::is_datetime(text)) << text;
        testing::internal::CaptureStdout();
        EXPECT_THROW(translation::datetime_to_ymd(text), vek::assert::Error) << text;
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(output.starts_with("(")) << output;
        EXPECT_TRUE(output.ends_with("utils/translation.h,92):[CHECK BOOLEAN] FALSE\n")) << output;
    }
}

// The function only appends " 00:00:00": an empty date gives the time alone, and an out-of-range
// date is kept as it is.
TEST(Translation, DateToDatetimeTestsNothing) {
    EXPECT_EQ(translation::date_to_datetime(""), " 00:00:00");
    EXPECT_EQ(translation::date_to_datetime("2024-99-99"), "2024-99-99 00:00:00");
}

}  // namespace
