#include "tallybrook/RenewalController.h"

#include <memory>
#include <string>
#include <utility>

#include "format/tallybrook/account_item.h"
#include "format/tallybrook/financial_statement.h"
#include "format/tallybrook/journal_description.h"
#include "format/tallybrook/renewal.h"
#include "frame.h"
#include "utils/check.h"

using framework::Callback;
using framework::RequestPtr;
using framework::Task;
using vek::format::AccountItem;
using vek::format::FinancialStatement;
using vek::format::JournalDescription;
using vek::format::Renewal;
using vek::frame::from_row;
using vek::frame::Work;

static framework::ControllerRegistration<RenewalController> registration;

namespace {

// The financial categories carried into the new year, one side each.
constexpr unsigned debit_category = 3;
constexpr unsigned credit_category = 4;

// Books one statement row as an opening entry under the renewal description:
// its amount on the debit side for category 3, on the credit side for 4.
framework::db::QueryAwaiter book_opening(framework::db::Transaction& transaction, const std::string& insert,
                                         const std::string& date, const FinancialStatement& statement,
                                         unsigned description_id) {
    if (statement.financial_category == debit_category) {
        return transaction.execute(insert, date, statement.account_code, statement.money, 0, 0, description_id,
                                   statement.account_name, false, false);
    }
    return transaction.execute(insert, date, 0, 0, statement.account_code, statement.money, description_id,
                               statement.account_name, false, false);
}

// Copies year N-1's account items and journal descriptions into year N, adds
// the renewal description and books the opening entries under it. Everything
// runs in one transaction, so a failure (or a renewal description that cannot
// be found again) leaves the books as they were.
Task<> renew(Work& work, const Renewal& renewal) {
    const unsigned previous = renewal.year - 1;  // year 0 wraps to the largest unsigned year
    const unsigned year = renewal.year;
    auto transaction = co_await work.db->begin();

    const auto items = co_await transaction->execute(work.sql("get_account_items.sql"), previous);
    for (const auto& row : items) {
        const auto item = from_row<AccountItem>(row);
        co_await transaction->execute(work.sql("insert_account_item.sql"), year, item.code, item.name,
                                      item.category, item.color);
    }

    // Each copy remembers the description it was copied from.
    const auto descriptions = co_await transaction->execute(work.sql("get_journal_descriptions.sql"), previous);
    for (const auto& row : descriptions) {
        const auto description = from_row<JournalDescription>(row);
        co_await transaction->execute(work.sql("insert_journal_description.sql"), description.id, year,
                                      description.rank, description.name, description.classify,
                                      description.color);
    }

    // The renewal description keeps the new year in the place of classify.
    co_await transaction->execute(work.sql("insert_journal_description.sql"), 0, year, 0, std::string("年度更新"),
                                  year, std::string("#505050"));

    JournalDescription found;
    const auto candidates = co_await transaction->execute(work.sql("get_renewal_description.sql"), year);
    for (const auto& row : candidates) {
        found = from_row<JournalDescription>(row);
        FW_LOG_INFO << found.json.toStyledString();
        if (found.rank == 0) break;
    }
    // Opening entries must not be booked under a description that is not
    // the renewal's.
    vek::utils::check::boolean(found.id != 0 && found.rank == 0, __FILE__, 108, found.json.toStyledString());

    const std::string date = std::to_string(year) + "-01-01 00:00:00";
    const auto statements = co_await transaction->execute(work.sql("get_financial_statements.sql"), previous);
    for (const auto& row : statements) {
        const auto statement = from_row<FinancialStatement>(row);
        if (statement.financial_category != debit_category && statement.financial_category != credit_category) {
            continue;
        }
        FW_LOG_INFO << statement.json.toStyledString();
        co_await book_opening(*transaction, work.sql("insert_journal.sql"), date, statement, found.id);
    }

    co_await transaction->commit();
    work.answer(200);
}

// Deletes a year's journal entries, account items and journal descriptions,
// all or none. Its closing, ledger and statement rows stay.
Task<> reset(Work& work, const Renewal& renewal) {
    auto transaction = co_await work.db->begin();
    // Entries carry their year only in the text of their date.
    co_await transaction->execute(work.sql("delete_journals.sql"), std::to_string(renewal.year));
    co_await transaction->execute(work.sql("delete_account_items.sql"), renewal.year);
    co_await transaction->execute(work.sql("delete_journal_descriptions.sql"), renewal.year);
    co_await transaction->commit();
    work.answer(200);
}

}  // namespace

RenewalController::RenewalController() : sql("/sqlite3/tallybrook/renewal") {}

void RenewalController::post_renewal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::accept<Renewal>(request, std::move(callback), "tallybrook", sql, {}, renew);
}

void RenewalController::post_reset_renewal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::accept<Renewal>(request, std::move(callback), "tallybrook", sql, {}, reset);
}
