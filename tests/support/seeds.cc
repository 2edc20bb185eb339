/*
 * Writes generated rows straight into a database file through sql() and reads back the tables
 * renewals touch through query(), each call opening its own SQLite connection.
 */
#include "seeds.h"

#include "service_helpers.h"

namespace support {

void seed_year(const std::filesystem::path& database, unsigned year, int rows) {
    const std::string y = std::to_string(year);
    // A WITH clause belongs to one statement only, so the counter is repeated before each INSERT;
    // it yields k = 1 to rows, e.g. rows = 3 gives categories 1, 2, 3 and ranks 2, 3, 4.
    const std::string counter =
        "WITH RECURSIVE i(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM i WHERE k < " + std::to_string(rows) + ") ";
    // One transaction; the statement rows point at the closing just inserted through max(id).
    sql(database, "BEGIN;" + counter +
                      "INSERT INTO account_item (year, code, name, category, color) "
                      "SELECT " + y + ", k, 'item ' || k, k % 6, '#000000' FROM i;" +
                      counter +
                      "INSERT INTO journal_description (prev_id, year, rank, name, classify, color) "
                      "SELECT 0, " + y + ", 1 + k % 5, 'description ' || k, 'c', '#000000' FROM i;"
                      "INSERT INTO journal_closed (year, closed_off) VALUES (" + y + ", 1);" +
                      counter +
                      "INSERT INTO financial_statement (journal_closed_id, year, financial_category, account_code, "
                      "account_name, money) "
                      "SELECT (SELECT max(id) FROM journal_closed), " + y + ", k % 6, k, 'account ' || k, k FROM i;"
                      "COMMIT;");
}

std::vector<std::vector<std::string>> renewal_tables(const std::filesystem::path& database) {
    // The first column names the table each row came from, so all three tables fit in one list in
    // a fixed order.
    auto rows = query(database, "SELECT 'item', id, year, code, name, category, color FROM account_item ORDER BY id");
    for (auto& row : query(database, "SELECT 'description', id, prev_id, year, rank, name, classify, color "
                                     "FROM journal_description ORDER BY id"))
        rows.push_back(std::move(row));
    for (auto& row : query(database, "SELECT 'entry', id, date, debit_account_code, debit_money, credit_account_code, "
                                     "credit_money, journal_description_id, journal_description, valid, always_on "
                                     "FROM journal ORDER BY id"))
        rows.push_back(std::move(row));
    return rows;
}

}  // namespace support
