// View data lent rather than copied: read where it is, under any number of
// keys, and replaced by a later value under the same key.
#include <list>
#include <string>

#include <gtest/gtest.h>

#include "framework/view.h"

namespace {

using Header = std::list<std::string>;

TEST(ViewData, LentValuesAreReadWhereTheyAreAndReplacedLikeSetOnes) {
    std::string title = "account items";
    Header header = {"id"};
    framework::ViewData data;
    data.lend("title", title);
    data.lend("header", header);
    data.set("path", std::string("/account_items/json"));

    EXPECT_EQ(data.find<std::string>("title"), &title);
    header.push_back("name");
    EXPECT_EQ(data.get<Header>("header"), (Header{"id", "name"}));
    EXPECT_EQ(data.get<std::string>("path"), "/account_items/json");
    EXPECT_EQ(data.find<Header>("title"), nullptr);  // another type
    EXPECT_EQ(data.find<std::string>("rows"), nullptr);

    // Past the few keys a page has.
    const std::string texts[] = {"a", "b", "c", "d", "e", "f"};
    for (const auto& text : texts) data.lend("key " + text, text);
    for (const auto& text : texts) EXPECT_EQ(data.find<std::string>("key " + text), &text) << text;
    EXPECT_EQ(data.find<std::string>("title"), &title);

    // A later value wins, set over lent and lent over set.
    data.set("title", std::string("copy"));
    data.lend("path", title);
    data.set("key f", std::string("set"));
    EXPECT_EQ(data.get<std::string>("title"), "copy");
    EXPECT_NE(data.find<std::string>("title"), &title);
    EXPECT_EQ(data.find<std::string>("path"), &title);
    EXPECT_EQ(data.get<std::string>("key f"), "set");
    EXPECT_EQ(data.find<std::string>("key e"), &texts[4]);
}

}  // namespace
