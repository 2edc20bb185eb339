// The batch arguments and reading JSON text, in process.
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "format/batch/batchargs.h"
#include "utils/json.h"

namespace {

using vek::format::Batchargs;

// The check line of a failed check: the header's path and its line.
void expect_check(const std::string& what, const std::string& line) {
    // Example: line "27" looks for "batchargs.h,27):[CHECK BOOLEAN] FALSE" in the text.
    EXPECT_NE(what.find("batchargs.h," + line + "):[CHECK BOOLEAN] FALSE"), std::string::npos) << what;
}

TEST(Batchargs, DefaultIsAnEmptyObject) {
    Batchargs args;
    // A default Batchargs holds "{}" in the tuple, in text and, as an empty object, in json.
    EXPECT_EQ(std::get<0>(args.tuple), "{}");
    EXPECT_EQ(args.text, "{}");
    EXPECT_TRUE(args.json.isObject());
    EXPECT_TRUE(args.json.empty());
}

TEST(Batchargs, FromTextNeedsOnlyJson) {
    Batchargs array(std::tuple<std::string>("[1, 2]"));
    EXPECT_EQ(array.text, "[1, 2]");
    ASSERT_TRUE(array.json.isArray());
    EXPECT_EQ(array.json.size(), 2u);

    // The failed check prints its message before it throws, so both the exception text and the
    // printed text are checked.
    testing::internal::CaptureStdout();
    try {
        Batchargs broken(std::tuple<std::string>("{"));
        ADD_FAILURE() << "a text that is not JSON was accepted";
    } catch (const vek::assert::Error& e) {
        expect_check(e.what(), "27");
    }
    expect_check(testing::internal::GetCapturedStdout(), "27");
}

TEST(Batchargs, FromValueNeedsAStringUser) {
    Json::Value value;
    value["user"] = "alice";
    value["extra"] = 3;
    Batchargs args(value);
    EXPECT_EQ(args.json, value);
    EXPECT_EQ(args.text, value.toStyledString());
    EXPECT_EQ(std::get<0>(args.tuple), args.text);

    Json::Value bad_user;
    bad_user["user"] = 5;
    for (const Json::Value& refused : {bad_user, Json::Value(Json::objectValue), Json::Value()}) {
        SCOPED_TRACE(refused.toStyledString());
        testing::internal::CaptureStdout();
        EXPECT_THROW(Batchargs{refused}, vek::assert::Error);
        expect_check(testing::internal::GetCapturedStdout(), "34");
    }
    // A root that is not an object fails in the JSON library, before the check.
    Json::Value array(Json::arrayValue);
    array.append("user");
    testing::internal::CaptureStdout();
    try {
        Batchargs{array};
        ADD_FAILURE() << "an array was accepted";
    } catch (const vek::assert::Error&) {
        ADD_FAILURE() << "an array reached the check";
    } catch (const std::exception&) {
    }
    // Nothing is printed, because the library throws before the check writes anything.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(JsonRead, ParsesOrPrintsAndThrows) {
    EXPECT_TRUE(vek::utils::json::read("/* why */ [1]").isArray());

    testing::internal::CaptureStdout();
    try {
        vek::utils::json::read("");
        ADD_FAILURE() << "an empty text was read";
    } catch (const vek::assert::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("json.h,21):[JSON] PARCE ERROR "), std::string::npos) << what;
        // The printed output is exactly the exception text plus one newline.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), what + "\n");
        return;
    }
    // Reached only if no exception was thrown; it ends the capture so later tests print normally.
    testing::internal::GetCapturedStdout();
}

}  // namespace
