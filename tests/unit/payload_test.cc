// The payload pattern: a struct built from a request's JSON is validated key
// by key, type by type, then by its value rules; one built from a row keeps
// the row's types in its image.
#include <regex>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <json/json.h>

#include "format/payload.h"
#include "framework/http.h"
#include "utils/assert.h"

namespace {

using namespace vek::format;

// Sample exercises both payload builders: fields pairs each JSON key with a member, the
// one-argument validate hands the whole body to payload::validate_json, and the five-argument
// validate is the value rule, which requires user to be one or more word characters.
struct Sample {
    using Tuple = std::tuple<unsigned, unsigned short, int, bool, std::string>;

    // Stays default-constructed when the sample is built from JSON, as the image test below
    // checks.
    Tuple tuple;
    unsigned id = 0;
    unsigned short port = 0;
    int money = 0;
    bool flag = false;
    std::string user;
    // The image: the body exactly as it arrived for a JSON build, or an object typed field by
    // field and keyed by name for a tuple build.
    Json::Value json;

    static constexpr auto fields = std::tuple{
        field("id", &Sample::id),     field("port", &Sample::port), field("money", &Sample::money),
        field("flag", &Sample::flag), field("user", &Sample::user),
    };

    explicit Sample(Tuple tuple) { payload::build_from_tuple(*this, std::move(tuple)); }
    // The file name and 49 passed here are what a failed check prints, as "(file,49):[CHECK
    // BOOLEAN] FALSE", before vek::assert::Error is thrown.
    explicit Sample(Json::Value value) { payload::build_from_json(*this, std::move(value), __FILE__, 49); }
    bool validate(Json::Value value) { return payload::validate_json(*this, value); }
    bool validate(unsigned, unsigned short, int, bool, std::string user) {
        // An empty user fails because \w+ needs at least one word character, and "a b" fails
        // because regex_match must cover the whole string.
        return std::regex_match(user, std::regex(R"(\w+)", std::regex::ECMAScript));
    }
};

Json::Value parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // A parse error fails the test without stopping it, and the value is returned anyway.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

TEST(Payload, RequestBodiesAreCheckedByKeyThenTypeThenValue) {
    const struct {
        const char* body;
        bool accepted;
    } cases[] = {
        {R"({"id":1,"port":80,"money":-5,"flag":true,"user":"batch_1"})", true},
        {R"({"id":5.0,"port":65537,"money":2147483647,"flag":false,"user":"u"})", true},
        {R"({"port":80,"money":0,"flag":true,"user":"u"})", false},          // a key missing
        {R"({"id":-1,"port":80,"money":0,"flag":true,"user":"u"})", false},  // not unsigned
        {R"({"id":"5","port":80,"money":0,"flag":true,"user":"u"})", false},
        {R"({"id":1.5,"port":80,"money":0,"flag":true,"user":"u"})", false},
        {R"({"id":1,"port":80,"money":2147483648,"flag":true,"user":"u"})", false},
        {R"({"id":1,"port":80,"money":0,"flag":1,"user":"u"})", false},
        {R"({"id":1,"port":80,"money":0,"flag":true,"user":5})", false},
        {R"({"id":1,"port":80,"money":0,"flag":true,"user":"a b"})", false},  // value rule
        {R"({"id":1,"port":80,"money":0,"flag":true,"user":""})", false},
        {"null", false},
    };
    // Every rejection prints this one line, whether a key is missing, a type is wrong or the value
    // rule fails; an accepted body prints nothing.
    const std::string check_line = std::string("(") + __FILE__ + ",49):[CHECK BOOLEAN] FALSE\n";
    // The second case marks the edges that pass: 5.0 counts as unsigned because it is whole, and
    // 2147483647 is the int limit. Nearby values such as 2147483648 and 1.5 are refused.
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        bool built = false;
        try {
            Sample sample(parse(c.body));
            built = true;
        } catch (const vek::assert::Error&) {
        }
        const std::string output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(built, c.accepted) << c.body;
        EXPECT_EQ(output, c.accepted ? "" : check_line) << c.body;
    }
}

TEST(Payload, RootThatIsNotAnObjectFailsConstruction) {
    for (const char* body : {"[1]", "12", "\"text\"", "true"}) {
        // Only some exception is required here, not the printed check line.
        EXPECT_THROW(Sample sample(parse(body)), std::exception) << body;
    }
}

TEST(Payload, AcceptedBodyKeepsItsImageAndReadsEachFieldByType) {
    // The keys extra and more are outside fields; they stay in the image and do not cause a
    // rejection.
    const Sample sample(parse(R"({"id":5.0,"port":65537,"money":-5,"flag":true,"user":"u","extra":[1],"more":"x"})"));
    EXPECT_EQ(sample.id, 5u);
    EXPECT_EQ(sample.port, 1);  // kept modulo 65536
    EXPECT_EQ(sample.money, -5);
    EXPECT_TRUE(sample.flag);
    EXPECT_EQ(sample.user, "u");
    EXPECT_EQ(sample.json["extra"], parse("[1]"));
    EXPECT_EQ(sample.json["more"], "x");
    EXPECT_TRUE(sample.json["id"].isDouble());  // the image keeps what arrived
    EXPECT_EQ(sample.tuple, Sample::Tuple{});
}

TEST(Payload, ImageFromATupleTypesEachFieldAndOrdersKeysByName) {
    // 4294967295 and 65535 are the largest values of their types, so the image must keep them
    // unsigned and unclipped; keys come out sorted, not in the order of fields.
    const Sample sample(Sample::Tuple{4294967295u, 65535, -1, false, "u"});
    EXPECT_EQ(framework::to_compact_json(sample.json),
              R"({"flag":false,"id":4294967295,"money":-1,"port":65535,"user":"u"})");
    EXPECT_EQ(sample.json["port"].type(), Json::intValue);  // 16-bit fields widen to int
    EXPECT_EQ(sample.json["id"].type(), Json::uintValue);
}

}  // namespace
