// The listings' quick path from rows to JSON against its reference (every
// row through the row filler into its payload, the images set into a JSON
// array and written by the JSON library), on rows of awkward cells in a real
// SQLite file: the same bytes, or the same exception.
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "format/batch/batchlog.h"
#include "format/tallybrook/account_item.h"
#include "format/tallybrook/financial_statement.h"
#include "format/tallybrook/journal.h"
#include "format/tallybrook/journal_closed.h"
#include "frame.h"
#include "support/scratch_database.h"

namespace {

using framework::db::Result;

using RowJson = support::ScratchDatabase;

// The answer's text, or the exception's type and text.
template <class F>
std::string outcome(F&& make) {
    try {
        return make();
    } catch (const std::exception& error) {
        return std::string("threw ") + typeid(error).name() + ": " + error.what();
    }
}

// The quick answer is appended to what its text already holds.
template <class Payload>
void expect_same(const Result& result, const std::string& what) {
    SCOPED_TRACE(what);
    const std::string before = "before ";
    const auto reference = outcome([&] { return before + vek::frame::reference_json<Payload>(result); });
    const auto quick = outcome([&] {
        std::string out = before;
        vek::format::append_json_rows<Payload>(out, result);
        return out;
    });
    EXPECT_EQ(quick, reference);
}

TEST_F(RowJson, AccountItemsMatchTheReferenceOrFailAlike) {
    const struct {
        const char* what;
        const char* select;
    } cases[] = {
        {"no rows", "SELECT 1, 2, 3, 'n', 4, 'c' WHERE 0"},
        {"plain rows", "SELECT 1, 2024, 100, 'cash', 1, '#a0b1c2' UNION ALL SELECT 2, 2024, 110, '売上', 4, '#ffffff'"},
        {"NULL cells", "SELECT NULL, NULL, NULL, NULL, NULL, NULL"},
        {"integer limits", "SELECT 4294967295, 4294967296, -1, 42, 9223372036854775807, -9223372036854775808"},
        {"numbers as text", "SELECT '12abc', ' 7', '0042', 'n', '1', 'c'"},
        {"integer in a text column", "SELECT 1, 2, 3, 2025, 4, -17"},
        {"awkward text",
         "SELECT 1, 2, 3, 'q\"b\\s/' || char(1) || char(31) || char(127) || char(10) || char(9), 4, ''"},
        {"text with a NUL", "SELECT 1, 2, 3, CAST(X'610062' AS TEXT), 4, 'c'"},
        {"ill-formed UTF-8", "SELECT 1, 2, 3, CAST(X'61C0AFE3818162FF' AS TEXT), 4, CAST(X'ED' AS TEXT)"},
        {"real cells", "SELECT 2.5, 2024.0, 1e3, 'n', 0.5, 3.25"},
        {"text in an unsigned column", "SELECT 1, 2, 'abc', 'n', 4, 'c'"},
        {"empty text in an unsigned column", "SELECT 1, '', 3, 'n', 4, 'c'"},
        {"number beyond unsigned long", "SELECT '99999999999999999999', 2, 3, 'n', 4, 'c'"},
        {"second row fails", "SELECT 1, 2, 3, 'n', 4, 'c' UNION ALL SELECT 'x', 2, 3, 'n', 4, 'c'"},
        {"first failure in column order", "SELECT 1, 'x', 3, 'n', '99999999999999999999', 'c'"},
        {"fewer columns", "SELECT 1, 2, 3"},
        {"failure before the missing column", "SELECT 1, 'x', 3"},
        {"more columns", "SELECT 1, 2, 3, 'n', 4, 'c', 'extra', 99"},
    };
    for (const auto& c : cases) expect_same<vek::format::AccountItem>(execute(c.select), c.what);
}

// Answers larger than the room first made for them: many rows, texts that
// are all escapes (six bytes out for each byte in), one text of 200,000
// bytes, and a failure after thousands of rows written.
TEST_F(RowJson, LargeAnswersMatchTheReference) {
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) ";
    const struct {
        const char* what;
        std::string select;
    } cases[] = {
        {"many rows", rows + "SELECT i, 2025, i, '勘定科目 ' || i, i % 6, '#a0b1c2' FROM n"},
        {"escapes only",
         rows + "SELECT i, 2025, i, replace(hex(zeroblob(i % 300)), '0', char(1)), i % 6, "
                "replace(hex(zeroblob(20)), '0', '\"') FROM n"},
        {"one long text", "SELECT 1, 2, 3, replace(hex(zeroblob(100000)), '0', char(31)), 4, 'c'"},
        {"failure after many rows", rows + "SELECT CASE WHEN i = 2999 THEN 'x' ELSE i END, 2025, i, 'n', 0, 'c' FROM n"},
    };
    for (const auto& c : cases) expect_same<vek::format::AccountItem>(execute(c.select), c.what);
}

// Ten rows whose names are half a million characters each, an answer of
// megabytes: its bytes are the reference's, and the text holds little more
// than them, since the answer is kept as it stands until a slow reader has
// taken all of it. The last pattern (17 bytes: pieces of the text end at
// every offset in it) mixes a four-byte character, lone continuation bytes,
// cut sequences and a surrogate.
TEST_F(RowJson, LongNamesMatchTheReferenceAndHoldLittleMoreThanTheirBytes) {
    const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) ";
    const auto names = [&](const std::string& name) {
        return rows + "SELECT i, 2025, 100 + i, " + name + ", i % 6, '#a0b1c2' FROM n";
    };
    const struct {
        const char* what;
        std::string select;
    } cases[] = {
        {"plain", names("replace(hex(zeroblob(250000)), '0', char(96 + i))")},
        {"quotes and control characters",
         names("substr(replace(hex(zeroblob(250000)), '0', 'q\"' || char(10) || '\\' || char(1)), 1, 500000)")},
        {"three-byte characters", names("replace(hex(zeroblob(250000)), '0', '勘')")},
        {"ill-formed and four-byte sequences",
         names("replace(hex(zeroblob(14706)), '0', CAST(X'F09F9880808080E38180E381C3A9EDA080' AS TEXT))")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Result result = execute(c.select);
        std::string answer;
        vek::format::append_json_rows<vek::format::AccountItem>(answer, result);
        EXPECT_EQ(answer, vek::frame::reference_json<vek::format::AccountItem>(result));
        EXPECT_GT(answer.size(), 10 * 500000u);
        EXPECT_LE(answer.capacity(), answer.size() + answer.size() / 4 + 4096);
    }
}

TEST_F(RowJson, EveryFieldTypeMatchesTheReference) {
    // int, bool and unsigned short columns beside unsigned and text.
    expect_same<vek::format::FinancialStatement>(
        execute("SELECT 1, 2, 2024, 3, 100, 'cash', -2147483648, '2024-12-31 23:59:59' UNION ALL "
               "SELECT 2, 2, 2024, 4, 200, NULL, 2147483647, NULL UNION ALL "
               "SELECT 3, 2, 2024, 4, 200, 'n', '-12abc', ''"),
        "int limits and text");
    expect_same<vek::format::FinancialStatement>(execute("SELECT 1, 2, 2024, 3, 100, 'cash', 2147483648, ''"),
                                                 "int out of range");
    expect_same<vek::format::FinancialStatement>(execute("SELECT 1, 2, 2024, 3, 100, 'cash', 'abc', ''"),
                                                 "int from text");
    expect_same<vek::format::JournalClosed>(
        execute("SELECT 1, 2024, 1, 'a' UNION ALL SELECT 2, 2024, 2, 'b' UNION ALL SELECT 3, 2024, 't', 'c' "
               "UNION ALL SELECT 4, 2024, '1', 'd' UNION ALL SELECT 5, 2024, NULL, 'e' UNION ALL "
               "SELECT 6, 2024, 'true', 'f' UNION ALL SELECT 7, 2024, 0, 'g' UNION ALL SELECT 8, 2024, -1, 'h'"),
        "flags");
    expect_same<vek::format::Batchlog>(
        execute("SELECT 1, 'c', 'p', 65535, 7, 'm' UNION ALL SELECT 2, 'c', 'p', 70000, -1, 'm' UNION ALL "
               "SELECT 3, 'c', 'p', 'x', '12abc', 'm' UNION ALL SELECT 4, 'c', 'p', 4294967296, NULL, 'm' UNION ALL "
               "SELECT 5, 'c', 'p', -2, 99999999999999999999, 'm'"),
        "sixteen-bit fields");
    expect_same<vek::format::Journal>(
        execute("SELECT 1, '2024-01-02 03:04:05', 100, 'cash', 1, -500, 200, '', 0, 500, 3, 'sales', 'income', "
               "'text', 1, 0, '2024-01-02 03:04:05' UNION ALL "
               "SELECT 2, NULL, 4294967295, NULL, NULL, 0, 0, 'x', 5, 0, 0, NULL, NULL, NULL, 't', 2, NULL"),
        "journal entries");
}

}  // namespace
