// Every shipped SQL file holds one statement and no line comment: the
// catalogue joins a file's lines with blanks, so "--" would swallow the rest.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(ShippedSqlFiles, HoldOneStatementAndNoLineComment) {
    const fs::path sql_root = fs::path(__FILE__).parent_path().parent_path().parent_path() / "share" / "sql";
    ASSERT_TRUE(fs::is_directory(sql_root)) << sql_root;

    bool scanned = false;
    for (const auto& entry : fs::recursive_directory_iterator(sql_root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".sql") continue;
        scanned = true;
        std::ifstream file(entry.path());
        std::stringstream buffer;
        buffer << file.rdbuf();
        std::string text = buffer.str();

        const auto relative = fs::relative(entry.path(), sql_root).string();
        EXPECT_EQ(text.find("--"), std::string::npos) << relative << " holds \"--\"";
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        if (!text.empty() && text.back() == ';') text.pop_back();
        EXPECT_FALSE(text.empty()) << relative << " is empty";
        // A semicolon may only end a statement inside it (a trigger's body):
        // SQLite's own test finds no complete statement before the end.
        for (auto end = text.find(';'); end != std::string::npos; end = text.find(';', end + 1)) {
            EXPECT_FALSE(sqlite3_complete(text.substr(0, end + 1).c_str()))
                << relative << " holds more than one statement";
        }
    }
    EXPECT_TRUE(scanned);
}

}  // namespace
