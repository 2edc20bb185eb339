// A handler that keeps the parsed body takes it from the request: moved when
// nothing else shares it, copied when something does, so that a holder of
// json() keeps its value.
#include <memory>

#include <gtest/gtest.h>
#include <json/json.h>

#include "framework/http.h"

namespace {

framework::Request json_request(const std::string& body) {
    framework::Request request;
    request.add_header("Content-Type", "application/json");
    request.set_body(body);
    return request;
}

TEST(TakeJson, MovesTheBodyOutOrCopiesWhatIsShared) {
    auto alone = json_request(R"({"name":"cash","code":100})");
    const auto taken = alone.take_json();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ((*taken)["name"].asString(), "cash");
    EXPECT_EQ(alone.json(), nullptr);
    EXPECT_FALSE(alone.take_json().has_value());

    auto shared = json_request(R"({"name":"bank"})");
    const auto holder = shared.json();
    const auto copy = shared.take_json();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ((*copy)["name"].asString(), "bank");
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ((*holder)["name"].asString(), "bank");

    auto plain = framework::Request();
    plain.set_body(R"({"name":"not declared"})");
    EXPECT_FALSE(plain.take_json().has_value());
}

}  // namespace
