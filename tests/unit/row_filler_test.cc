// The row filler on rows of a real SQLite file, and a payload built from one.
#include <stdexcept>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "format/tallybrook/initializer.h"
#include "framework/db.h"
#include "framework/http.h"
#include "support/scratch_database.h"
#include "utils/tuple.h"

namespace {

using framework::db::Result;

// Fixture over support::ScratchDatabase, whose execute the helper below uses to reach a real
// SQLite file.
class RowFiller : public support::ScratchDatabase {
protected:
    // The first row of a statement's result.
    framework::db::Row first_row(const std::string& sql) {
        const Result result = execute(sql);
        // An empty result throws instead of indexing past the end, and names the statement that
        // returned nothing.
        if (result.empty()) throw std::logic_error("no row: " + sql);
        return result[0];
    }
};

TEST_F(RowFiller, ConvertsEachColumnByPositionToItsElementType) {
    std::tuple<unsigned, std::string, bool, int, unsigned short, bool, bool, bool, unsigned, int, unsigned short,
               std::string>
        tuple{};
    // NULL gives each type's default. For bool, 1 and 't' read as true but 2 reads as false.
    // '12abc' gives 12 from its leading digits, while 'x' gives 0 for unsigned short.
    vek::utils::set_tuple(tuple, first_row("SELECT NULL, NULL, NULL, NULL, NULL, 1, 2, 't', '12abc', -7, 'x', 'text'"));
    EXPECT_EQ(tuple, std::make_tuple(0u, std::string(), false, 0, static_cast<unsigned short>(0), true, false, true,
                                     12u, -7, static_cast<unsigned short>(0), std::string("text")));

    std::tuple<unsigned, unsigned short, std::string> wide{};
    // The largest unsigned and unsigned short values arrive intact, and the column alias plays no
    // part.
    vek::utils::set_tuple(wide, first_row("SELECT 4294967295, 65535, 'ignored' AS name"));
    EXPECT_EQ(wide, std::make_tuple(4294967295u, static_cast<unsigned short>(65535), std::string("ignored")));
}

TEST_F(RowFiller, ExtraColumnsAreIgnoredAndNamesNotConsulted) {
    std::tuple<unsigned, std::string> tuple{};
    // Only as many columns are read as the tuple has, by position; the aliases match nothing in
    // it.
    vek::utils::set_tuple(tuple, first_row("SELECT 3 AS year, 'n' AS other, 99 AS more"));
    EXPECT_EQ(tuple, std::make_tuple(3u, std::string("n")));
}

TEST_F(RowFiller, RefusesCellsItCannotConvertAndNeverReadsPastTheLastColumn) {
    std::tuple<unsigned> number{};
    // Text with no leading digits throws invalid_argument for unsigned, a value beyond int throws
    // out_of_range, and a tuple longer than the row throws the database's own Error.
    EXPECT_THROW(vek::utils::set_tuple(number, first_row("SELECT 'abc'")), std::invalid_argument);
    std::tuple<int> small{};
    EXPECT_THROW(vek::utils::set_tuple(small, first_row("SELECT 99999999999")), std::out_of_range);
    std::tuple<unsigned, std::string, std::string> three{};
    EXPECT_THROW(vek::utils::set_tuple(three, first_row("SELECT 1, 'a'")), framework::db::Error);
}

TEST_F(RowFiller, InitializerImageListsItsKeysInTheJsonLibrarysOrder) {
    vek::format::Initializer::Tuple tuple{};
    // The columns line up by position with Initializer's tuple, so the aliases only make the row
    // readable.
    vek::utils::set_tuple(tuple, first_row("SELECT 7 AS id, 'journal' AS table_name, '2024-03-31 09:15:00' AS created_at"));
    const vek::format::Initializer row(tuple);
    EXPECT_EQ(row.id, 7u);
    EXPECT_EQ(row.table_name, "journal");
    EXPECT_EQ(row.created_at, "2024-03-31 09:15:00");
    // The image types id as unsigned, and the serialized keys come out sorted by name.
    EXPECT_TRUE(row.json["id"].isUInt());
    EXPECT_EQ(framework::to_compact_json(row.json),
              R"({"created_at":"2024-03-31 09:15:00","id":7,"table_name":"journal"})");
}

}  // namespace
