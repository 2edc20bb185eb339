// The table page loads jQuery with an integrity hash; the hash must be the one
// of the file the CDN serves, which is the npm package's minified file without
// its source-map comment line.
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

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

}  // namespace
