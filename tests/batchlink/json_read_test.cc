// Reading a text that must be JSON, in batchlink's form: what the relay's test
// refuses cannot be read either, and says so on its line.
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/json_texts.h"
#include "utils/json.h"

namespace {

TEST(JsonRead, ReadsWhatIsReadableAndElseWritesItsLineAndThrows) {
    for (const auto& c : support::json_texts) {
        SCOPED_TRACE(support::shown(c.text));
        testing::internal::CaptureStdout();
        try {
            const Json::Value value = vek::utils::json::read(c.text);
            EXPECT_TRUE(c.readable) << value;
        } catch (const vek::assert::Error& error) {
            EXPECT_FALSE(c.readable);
            const std::string what = error.what();
            EXPECT_NE(what.find("json.h,21):[JSON] PARCE ERROR "), std::string::npos) << what;
            EXPECT_EQ(testing::internal::GetCapturedStdout(), what + "\n");
            continue;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
