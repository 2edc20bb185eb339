// The table page's quick writer against its reference, on view data of
// awkward values and on rows of awkward cells in a real SQLite file: the
// same bytes, or the same exception, and the same error lines.
#include <fstream>
#include <list>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "framework/log.h"
#include "support/scratch_database.h"
#include "views/table_page.h"

namespace {

using vek::table_page::Header;
using vek::table_page::Rows;

// The page's text, or the exception's type and text.
template <class F>
std::string outcome(F&& render) {
    // The exception's dynamic type name joins its message, so both writers must throw the same
    // type with the same text.
    try {
        return render();
    } catch (const std::exception& error) {
        return std::string("threw ") + typeid(error).name() + ": " + error.what();
    }
}

void expect_same(const framework::ViewData& data, const std::string& what) {
    SCOPED_TRACE(what);
    const auto reference = outcome([&] { return vek::table_page::reference(data); });
    const auto quick = outcome([&] { return vek::table_page::quick(data); });
    EXPECT_EQ(quick, reference);
}

// The view data of a page, its values set as copies or lent where they are.
void expect_same(const std::string& title, const std::string& path, const Header& header,
                 const framework::db::Result& result, const std::string& what) {
    // One Rows object is copied into the first ViewData and lent to the second, so both ways of
    // storing values go through both writers.
    const Rows rows(result.begin(), result.end());
    framework::ViewData set;
    set.set("title", title);
    set.set("path", path);
    set.set("header", header);
    set.set("rows", rows);
    expect_same(set, what + " (set)");
    framework::ViewData lent;
    lent.lend("title", title);
    lent.lend("path", path);
    lent.lend("header", header);
    lent.lend("rows", rows);
    expect_same(lent, what + " (lent)");
}

// execute and folder come from the scratch database fixture; execute's results feed the rows and
// folder receives the log file.
class TablePageWriters : public support::ScratchDatabase {
protected:
    // The text of bytes given in hexadecimal, as SQL.
    static std::string bytes(const std::string& hex) { return "CAST(X'" + hex + "' AS TEXT)"; }
};

TEST_F(TablePageWriters, CellsMatchTheReference) {
    const Header account_items = {"id", "year", "code", "name", "category", "color"};
    const struct {
        const char* what;
        std::string select;  // columns id, year, code, name, category, color
    } cases[] = {
        {"no rows", "SELECT 1 AS id, 2 AS year, 3 AS code, 'n' AS name, 4 AS category, 'c' AS color WHERE 0"},
        {"rows as the service lists them",
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20) "
         "SELECT x AS id, 2024 AS year, 100 + x * 10 AS code, '勘定科目 ' || (100 + x * 10) AS name, "
         "x % 6 AS category, '#a0b1c2' AS color FROM n"},
        {"every entity, alone and in runs",
         "SELECT 1 AS id, 2 AS year, 3 AS code, '<b>\"x\" & ''y''</b>' AS name, 4 AS category, "
         "'&&<<>>\"\"''''' AS color UNION ALL SELECT 2, 2, 3, '&', 4, 'a''b'"},
        {"integer limits and signs",
         "SELECT 0 AS id, -1 AS year, 9223372036854775807 AS code, -9223372036854775808 AS name, "
         "10 AS category, 99999 AS color"},
        {"reals, NULLs and empty text",
         "SELECT 2.5 AS id, 1e300 AS year, -0.125 AS code, NULL AS name, '' AS category, NULL AS color"},
        {"text with a NUL", "SELECT 1 AS id, 2 AS year, 3 AS code, " + bytes("610062") +
                                " AS name, 4 AS category, " + bytes("00") + " AS color"},
        // Two- and three-byte sequences take the quick check; everything else
        // the full one, including what only looks like those sequences.
        {"well-formed sequences of every length",
         "SELECT 1 AS id, 2 AS year, 3 AS code, " + bytes("C280DFBFC3A9E0A080E1808041ECBFBFED9FBFEE8080EFBFBF") +
             " AS name, 4 AS category, " + bytes("F0908080F09F9880F3BFBFBFF48FBFBF") + " AS color"},
        {"ill-formed sequences",
         "SELECT " + bytes("C0AF") + " AS id, " + bytes("C1BF80") + " AS year, " + bytes("E08080EDA080") +
             " AS code, " + bytes("F4908080F5FF80BF") + " AS name, " + bytes("C341E34141E381") +
             " AS category, " + bytes("F09F98") + " AS color"},
        {"ill-formed sequences next to entities",
         "SELECT 1 AS id, 2 AS year, 3 AS code, " + bytes("26C326E3812622EDBFBF3C") + " AS name, 4 AS category, " +
             bytes("E3813EDF") + " AS color"},
        // A cell's text lies right before the next one's, which here goes
        // on as the cut sequence would.
        {"sequences cut at the end", "SELECT " + bytes("61C3") + " AS id, " + bytes("80") + " AS year, " +
                                         bytes("E381") + " AS code, " + bytes("8162") + " AS name, " +
                                         bytes("E1") + " AS category, " + bytes("8080") + " AS color"},
        // Cells longer than the first guess at the page, most of all where
        // every byte grows the most.
        {"long cells",
         "SELECT 1 AS id, 2 AS year, 3 AS code, replace(hex(zeroblob(40000)), '00', '\"') AS name, "
         "replace(hex(zeroblob(30000)), '00', '漢') AS category, " + bytes("FF") + " || "
         "replace(hex(zeroblob(20000)), '00', 'x') AS color"},
        {"many rows",
         "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) "
         "SELECT x AS id, x * x AS year, -x AS code, 'name <' || x || '>' AS name, "
         "CASE WHEN x % 3 = 0 THEN NULL ELSE x % 7 END AS category, printf('#%06x', x) AS color FROM n"},
    };
    // Every case shares the same title, path and header, so only the cells vary.
    for (const auto& c : cases) {
        expect_same("account items", "/account_items/json", account_items, execute(c.select), c.what);
    }
}

TEST_F(TablePageWriters, TitlesPathsAndCaptionsMatchTheReference) {
    // Inside the double-quoted SQL aliases a doubled quote stands for one, so the first column is
    // named a<b>&"' as the header spells it.
    const auto result = execute(
        "SELECT 1 AS \"a<b>&\"\"'\", 2 AS \"列\", 3 AS \"\", 4 AS plain, 5 AS \"" + std::string("\xC3\x28") + "\"");
    // The header covers all five columns, but out of column order, and it names "plain" twice.
    const Header awkward = {"plain", "a<b>&\"'", "列", "", "\xC3\x28", "plain"};
    // The title is nothing but quote characters, the case the test names as growing most.
    const std::string quotes(5000, '"');
    const struct {
        const char* what;
        std::string title;
        std::string path;
        Header header;
    } cases[] = {
        {"empty texts and no captions", "", "", {}},
        {"captions out of column order, repeated, awkward", "t", "/p", awkward},
        {"entities and ill-formed bytes in the title and path", "<t> & \"x\"\xFF\xE3\x81", "/p?a=1&b='2'\xC0", {"plain"}},
        {"a title that grows most", quotes, quotes, {"plain"}},
    };
    for (const auto& c : cases) expect_same(c.title, c.path, c.header, result, c.what);

    // More captions than most pages have.
    std::string select = "SELECT 0 AS c0";
    Header many = {"c0"};
    // push_front builds the captions in reverse column order, so c39 comes first and c0 last.
    for (int i = 1; i < 40; ++i) {
        select += ", " + std::to_string(i * 11) + " AS c" + std::to_string(i);
        many.push_front("c" + std::to_string(i));
    }
    expect_same("many", "/many", many, execute(select + " UNION ALL " + select), "forty captions");
}

// A caption with no matching column must fail the same way in both writers when a row exists. With
// no rows, neither writer looks it up, and their output must still agree.
TEST_F(TablePageWriters, CaptionThatNamesNoColumnFailsAlike) {
    const Header header = {"id", "missing"};
    expect_same("t", "/p", header, execute("SELECT 1 AS id"), "one row");
    expect_same("t", "/p", header, execute("SELECT 1 AS id WHERE 0"), "no row, nothing looked up");
}

TEST_F(TablePageWriters, MissingOrWrongTypedDataRendersAlikeWithTheSameErrorLines) {
    // The log goes to view.log in the scratch folder. logged reopens the file on each call and
    // counts the lines holding "Bad type", so the difference between two counts is what one render
    // wrote.
    framework::log::set_output({folder.string(), "view"});
    auto logged = [&] {
        std::ifstream file(folder / "view.log");
        std::size_t lines = 0;
        for (std::string line; std::getline(file, line);) lines += line.find("Bad type") != std::string::npos;
        return lines;
    };

    const auto result = execute("SELECT 1 AS id, 'x' AS name");
    const Rows rows(result.begin(), result.end());
    const std::list<std::string> not_rows = {"id"};
    const int not_path = 7;
    framework::ViewData missing;
    framework::ViewData wrong;
    // All four keys hold the wrong type: title set as an int, path lent as an int, header as a
    // vector instead of the Header list, and rows lent as a list of strings. That gives four error
    // lines per render.
    wrong.set("title", 5);
    wrong.lend("path", not_path);
    wrong.set("header", std::vector<std::string>{"id"});
    wrong.lend("rows", not_rows);
    framework::ViewData half;
    // Keys that are simply absent log nothing; only present values of the wrong type do.
    half.set("header", Header{"name", "id"});
    half.lend("rows", rows);
    const struct {
        const char* what;
        const framework::ViewData& data;
        std::size_t error_lines;
    } cases[] = {{"nothing set", missing, 0}, {"every type wrong", wrong, 4}, {"no title or path", half, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counting before, between and after checks that each writer on its own logs the expected
        // number of lines.
        const std::size_t before = logged();
        const auto reference = vek::table_page::reference(c.data);
        const std::size_t between = logged();
        EXPECT_EQ(vek::table_page::quick(c.data), reference);
        EXPECT_EQ(between - before, c.error_lines);
        EXPECT_EQ(logged() - between, c.error_lines);
    }
    // An empty output setting moves logging off the scratch folder before the fixture is torn
    // down.
    framework::log::set_output({});
}

}  // namespace
