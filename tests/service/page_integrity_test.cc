// The table page loads jQuery with an integrity hash; the hash must be the one
// of the file the CDN serves, which is the npm package's minified file without
// its source-map comment line. Pages of different lengths, one after another,
// each show their own rows and no others.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;

// Runs a shell command; its standard output, or nothing when it fails.
bool run(const std::string& command, std::string* output = nullptr) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    std::array<char, 4096> buffer;
    for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) text.append(buffer.data(), n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return status == 0;
}

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0}) text += alphabet[(n >> shift) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        text += alphabet[(n >> 18) & 63];
        text += alphabet[(n >> 12) & 63];
        text += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        for (int shift : {18, 12, 6}) text += alphabet[(n >> shift) & 63];
        text += '=';
    }
    return text;
}

TEST(TablePage, JqueryIntegrityMatchesTheFileTheCdnServes) {
    // The npm package that scripts/setup installs for the browser test.
    const fs::path minified = fs::path(SOURCE_DIR) / "tests/browser/node_modules/jquery/dist/jquery.min.js";
    ASSERT_TRUE(fs::exists(minified)) << minified << " is missing: run scripts/setup";

    std::ifstream file(minified, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string served = content.str();
    while (!served.empty() && served.back() == '\n') served.pop_back();
    served.erase(served.rfind('\n') + 1);  // the last line is the source-map comment
    ASSERT_EQ(served.size(), 83615u);

    const fs::path stripped = fs::absolute("jquery.min.served.js");
    std::ofstream(stripped, std::ios::binary) << served;
    std::string sum;
    ASSERT_TRUE(run("sha256sum '" + stripped.string() + "'", &sum));
    std::string digest;
    for (std::size_t i = 0; i < 64; i += 2) digest += static_cast<char>(std::stoi(sum.substr(i, 2), nullptr, 16));
    const std::string expected = "sha256-" + base64(digest);

    support::Service service;
    ASSERT_EQ(support::get("/initializers/json").status, 200);
    const auto page = support::get("/initializers");
    ASSERT_EQ(page.status, 200);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(page.body, found,
                                  std::regex(R"re(<script type="text/javascript" src="https://code\.jquery\.com/jquery-2\.1\.0\.min\.js" integrity="([^"]+)" crossorigin="anonymous"></script>)re")))
        << page.body;
    EXPECT_EQ(found[1].str(), expected);
}

// The rows of a page as the table body writes them: each row numbered from
// 1, then the listing's values under the captions.
std::string table_body(const Json::Value& items) {
    const std::string tabs(4, '\t');
    std::string body;
    int number = 0;
    for (const auto& item : items) {
        body += "<tr>\n" + tabs + tabs + "<td>" + std::to_string(++number) + "</td>\n" + tabs;
        for (const char* key : {"id", "year", "code", "name", "category", "color"}) {
            const auto& value = item[key];
            body += tabs + "<td>" + (value.isString() ? value.asString() : std::to_string(value.asInt64())) +
                    "</td>\n" + tabs;
        }
        body += "\t\t\t</tr>";
    }
    return body;
}

using PageRows = support::InitializedService;

TEST_F(PageRows, SuccessivePagesShowTheirOwnRowsOnly) {
    // Years of 300, 2, 0 and 20 items: longer and shorter than the page before.
    execute(
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300) "
        "INSERT INTO account_item (year, code, name, category, color) "
        "SELECT CASE WHEN x <= 2 THEN 2031 WHEN x <= 22 THEN 2033 ELSE 2030 END, x, 'item ' || x, x % 6, "
        "printf('#%06x', x) FROM n; "
        "INSERT INTO account_item (year, code, name, category, color) SELECT 2030, code + 1000, name, category, "
        "color FROM account_item WHERE year <> 2030");
    const std::vector<std::string> years = {"2030", "2031", "2032", "2033"};
    std::vector<std::string> expected;
    for (const auto& year : years) expected.push_back(table_body(support::listing("/account_items/json?year=" + year)));
    ASSERT_EQ(support::count(expected[0], "<tr>"), 300u);
    ASSERT_EQ(support::count(expected[1], "<tr>"), 2u);
    ASSERT_EQ(expected[2], "");
    ASSERT_EQ(support::count(expected[3], "<tr>"), 20u);

    const std::string opening = "\t\t<tbody>\n\t\t\t\t\t\t";
    const std::string closing = "\t\t</tbody>\n";
    // Enough rounds that every I/O thread renders pages of each length.
    for (int round = 0; round < 24; ++round) {
        for (std::size_t i = 0; i < years.size(); ++i) {
            const auto page = support::get("/account_items?year=" + years[i]);
            ASSERT_EQ(page.status, 200);
            const auto start = page.body.find(opening);
            const auto end = page.body.find(closing);
            ASSERT_NE(start, std::string::npos);
            ASSERT_NE(end, std::string::npos);
            ASSERT_EQ(page.body.substr(start + opening.size(), end - start - opening.size()), expected[i])
                << "year " << years[i] << ", round " << round;
        }
    }
}

}  // namespace
