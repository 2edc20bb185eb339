// Loading SQL folders into the catalogue, and looking statements up.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/assert.h"
#include "utils/sql.h"

namespace {

namespace fs = std::filesystem;

// A tree laid out like the installed one, with the current directory in its
// bin/ so that "../share/sql" lands in it.
class SqlFolder : public testing::Test {
protected:
    // The fixture needs the catalogue's relative lookup to land in the temporary tree:
    // "../share/sql" plus "/sqlite3/test", seen from root/bin, is exactly folder.
    void SetUp() override {
        // mkdtemp replaces the XXXXXX suffix in place, so the string's own buffer becomes the
        // unique directory name; a null return ends the test before anything is created.
        std::string pattern = (fs::temp_directory_path() / "sql_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        fs::create_directories(root / "bin");
        folder = root / "share" / "sql" / "sqlite3" / "test";
        fs::create_directories(folder);
        previous = fs::current_path();
        fs::current_path(root / "bin");
    }
    // The old directory comes back before the tree is removed, so later tests do not resolve
    // relative paths inside a deleted directory.
    void TearDown() override {
        fs::current_path(previous);
        fs::remove_all(root);
    }
    // Binary mode writes the "\r\n" of a text unchanged, which the two-line case depends on.
    void write(const std::string& name, const std::string& text) { std::ofstream(folder / name, std::ios::binary) << text; }

    fs::path root;
    fs::path folder;
    fs::path previous;
};

// getline drops each '\n', and a final newline adds no empty element; an empty text gives no lines
// at all.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every directory entry gets a "loading..." line. Anything without a lowercase ".sql" extension is
// reported as not SQL: a ".txt" file, an uppercase extension, a file named only ".sql" (its
// extension is empty) and a subdirectory.
TEST_F(SqlFolder, LoadsOnlySqlFilesAndReportsEveryEntry) {
    write("two_lines.sql", "SELECT a,\r\nb FROM t\r\n");
    write("trailing.sql", "SELECT 1\n\n");
    write("empty.sql", "");
    write("notes.txt", "not a statement");
    write("UPPER.SQL", "SELECT 2");
    write(".sql", "SELECT 3");
    fs::create_directory(folder / "sub");

    testing::internal::CaptureStdout();
    vek::utils::Sql sql("/sqlite3/test");
    const std::string output = testing::internal::GetCapturedStdout();
    const auto lines = lines_of(output);

    // The guard ensures lines[0], lines[1] and back() exist before they are read.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SQL FILE LOADING...");
    EXPECT_EQ(lines[1], "../share/sql/sqlite3/test");
    EXPECT_EQ(lines.back(), "SUCCESS: SQL LOADED");
    for (const char* name : {"two_lines.sql", "trailing.sql", "empty.sql", "notes.txt", "UPPER.SQL", ".sql", "sub"}) {
        EXPECT_TRUE(has_line(lines, "\"" + std::string(name) + "\" loading...")) << name;
    }
    for (const char* name : {"notes.txt", "UPPER.SQL", ".sql", "sub"}) {
        EXPECT_TRUE(has_line(lines, "NOT SQL FILE: \"" + std::string(name) + "\"")) << name;
    }
    // Each loaded file: its lines without line ends, then an empty line.
    EXPECT_NE(output.find("\"two_lines.sql\" loading...\nLOADED: SELECT a,\nLOADED: b FROM t\n\n"), std::string::npos)
        << output;

    testing::internal::CaptureStdout();
    // Each file line is joined with a leading blank. Two lines give " SELECT a, b FROM t". "SELECT
    // 1\n\n" gives " SELECT 1 " because its empty second line still adds a blank. An empty file
    // gives "".
    EXPECT_EQ(sql("two_lines.sql"), " SELECT a, b FROM t");
    EXPECT_EQ(sql("trailing.sql"), " SELECT 1 ");
    EXPECT_EQ(sql("empty.sql"), "");
    EXPECT_EQ(sql("two_lines.sql"), sql("two_lines.sql"));
    const vek::utils::Sql copy = sql;
    EXPECT_EQ(copy("trailing.sql"), " SELECT 1 ");
    // Lookups that hit, and lookups through a copied catalogue, print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SqlFolder, MissWritesTwoLinesThrowsAndLeavesTheCatalogueUsable) {
    write("known.sql", "SELECT 1");
    testing::internal::CaptureStdout();
    vek::utils::Sql sql("/sqlite3/test");
    testing::internal::GetCapturedStdout();

    // Lookup is case-sensitive: "UPPER.SQL" was never loaded, and "known.SQL" differs from the
    // stored name only by case.
    for (const char* name : {"unknown.sql", "UPPER.SQL", "known.SQL"}) {
        testing::internal::CaptureStdout();
        std::string what;
        try {
            sql(name);
        } catch (const vek::assert::Error& error) {
            what = error.what();
        }
        const auto lines = lines_of(testing::internal::GetCapturedStdout());
        ASSERT_EQ(lines.size(), 2u) << name;
        EXPECT_EQ(lines[0], "SQL FILE NOT FOUND: " + std::string(name));
        EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\(.*src/utils/sql\.cc,\d+\):SQL FILE NOT EXIST: )" +
                                                          std::regex_replace(name, std::regex(R"(\.)"), R"(\.)"))))
            << lines[1];
        EXPECT_EQ(what, lines[1]);
    }
    // Three misses leave the loaded entry readable.
    testing::internal::CaptureStdout();
    EXPECT_EQ(sql("known.sql"), " SELECT 1");
    testing::internal::GetCapturedStdout();
}

// A missing folder throws right after the folder line, so no entry or success line is printed.
TEST_F(SqlFolder, MissingFolderStopsAfterTheFolderLine) {
    testing::internal::CaptureStdout();
    EXPECT_THROW(vek::utils::Sql("/sqlite3/missing"), vek::assert::Error);
    const auto lines = lines_of(testing::internal::GetCapturedStdout());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "SQL FILE LOADING...");
    EXPECT_EQ(lines[1], "../share/sql/sqlite3/missing");
    EXPECT_TRUE(lines[2].ends_with("):[SQL LOAD ERROR] FOLDER NOT EXIST -> /sqlite3/missing")) << lines[2];
}

// A directory with a ".sql" name passes the extension test, but opening it as a file fails, and
// the constructor throws before the success line.
TEST_F(SqlFolder, FolderNamedLikeASqlFileCannotBeOpened) {
    fs::create_directory(folder / "nested.sql");
    testing::internal::CaptureStdout();
    std::string what;
    try {
        vek::utils::Sql sql("/sqlite3/test");
    } catch (const vek::assert::Error& error) {
        what = error.what();
    }
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(what.ends_with("):[SQL LOAD ERROR] FILE SYSTEM OPEN FAILED: nested.sql")) << what;
    EXPECT_EQ(output.find("SUCCESS: SQL LOADED"), std::string::npos) << output;
}

}  // namespace
