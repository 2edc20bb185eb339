// The assertion, check and JSON text helpers.
#include <string>

#include <gtest/gtest.h>

#include "support/json_texts.h"
#include "utils/assert.h"
#include "utils/check.h"
#include "utils/json.h"

namespace {

// compose wraps file and line in parentheses with a comma between them, then appends the message
// directly, with no blanks.
TEST(Compose, PutsFileLineAndMessageTogetherWithoutBlanks) {
    EXPECT_EQ(vek::assert::compose("include/format/x.h", 7, "m"), "(include/format/x.h,7):m");
}

// Capturing stdout shows that a passing check prints nothing, both with and without a message.
TEST(CheckBoolean, PassingCheckWritesAndThrowsNothing) {
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(vek::utils::check::boolean(true, __FILE__, 49));
    EXPECT_NO_THROW(vek::utils::check::boolean(true, __FILE__, 49, "m"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// A failing check prints exactly the text it throws, plus a newline; __FILE__ keeps the
// expectation independent of how the build spells the path.
TEST(CheckBoolean, FailingCheckWritesItsLineAndThrowsTheSameText) {
    const std::string expected = std::string("(") + __FILE__ + ",49):[CHECK BOOLEAN] FALSE";
    testing::internal::CaptureStdout();
    try {
        vek::utils::check::boolean(false, __FILE__, 49);
        ADD_FAILURE() << "no exception";
    } catch (const vek::assert::Error& error) {
        EXPECT_EQ(error.what(), expected);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected + "\n");
}

// The message follows the fixed text after ": ", both in the exception and on stdout.
TEST(CheckBoolean, FormWithMessageAppendsItAfterAColonAndABlank) {
    testing::internal::CaptureStdout();
    try {
        vek::utils::check::boolean(false, "f.cc", 3, "m");
        ADD_FAILURE() << "no exception";
    } catch (const vek::assert::Error& error) {
        EXPECT_STREQ(error.what(), "(f.cc,3):[CHECK BOOLEAN] FALSE: m");
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "(f.cc,3):[CHECK BOOLEAN] FALSE: m\n");
}

// dynamic prints its message without any (file,line) prefix, and a true condition prints nothing,
// so only "plain" followed by a newline is captured.
TEST(AssertDynamic, FalseConditionWritesTheMessageAsItIs) {
    testing::internal::CaptureStdout();
    EXPECT_THROW((vek::assert::dynamic<1, vek::assert::Error>(false, "plain")), vek::assert::Error);
    EXPECT_NO_THROW((vek::assert::dynamic<1, vek::assert::Error>(true, "silent")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "plain\n");
}

TEST(JsonReadable, AcceptsWhatTheParserAcceptsAndNeverThrows) {
    for (const auto& c : support::json_texts) {
        SCOPED_TRACE(support::shown(c.text));
        // readable starts as the opposite of the expected value, so if readable() threw, the
        // unchanged value also fails the EXPECT_EQ below.
        bool readable = !c.readable;
        EXPECT_NO_THROW(readable = vek::utils::json::readable(c.text));
        EXPECT_EQ(readable, c.readable);
    }
}

}  // namespace
