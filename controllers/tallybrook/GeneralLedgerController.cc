/*
 * Serves the general-ledger rows of each closing through the shared frame helpers. Listings run
 * get_general_ledgers.sql with journal_closed_id as their key, as JSON or as a page. A post
 * inserts one row with eleven bound values, updates are not offered, and a delete removes rows by
 * their created_at through delete_general_ledgers.sql. Every statement comes from the
 * general_ledger directory given to sql.
 */
#include "tallybrook/GeneralLedgerController.h"

#include <tuple>

#include "format/tallybrook/general_ledger.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using vek::format::GeneralLedger;

static framework::ControllerRegistration<GeneralLedgerController> registration;

GeneralLedgerController::GeneralLedgerController() : sql("/sqlite3/tallybrook/general_ledger") {}

void GeneralLedgerController::get_general_ledger_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<GeneralLedger>(request, std::move(callback), "tallybrook", sql, "get_general_ledgers.sql",
                                         "journal_closed_id");
}

void GeneralLedgerController::get_general_ledger_csp(const RequestPtr& request, Callback&& callback) const {
    // The page shows thirteen columns in this order. id and created_at appear here even though the
    // post binds neither of them.
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_general_ledgers.sql",
                          "journal_closed_id",
                          {"general ledger",
                           "/general_ledgers/json",
                           {"id", "journal_closed_id", "date", "account_code", "account_name", "account_category",
                            "corresponed_account_code", "corresponed_account_name", "corresponed_account_category",
                            "journal_description", "debit_money", "credit_money", "created_at"}});
}

void GeneralLedgerController::post_general_ledger_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<GeneralLedger>(
        request, std::move(callback), "tallybrook", sql, "insert_general_ledger.sql",
        [](const GeneralLedger& row) {
            // Eleven values, bound by position to insert_general_ledger.sql: the account and its
            // corresponding account each carry a code, a name and a category, followed by the
            // description and the two amounts.
            return std::tuple(row.journal_closed_id, row.date, row.account_code, row.account_name,
                              row.account_category, row.corresponed_account_code, row.corresponed_account_name,
                              row.corresponed_account_category, row.journal_description, row.debit_money,
                              row.credit_money);
        },
        vek::frame::log_nothing);
}

void GeneralLedgerController::put_general_ledger_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::not_offered_queued(request, std::move(callback));
}

// The whole row must be valid although only created_at is bound: every row
// stored at that moment goes.
void GeneralLedgerController::delete_general_ledger_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<GeneralLedger>(request, std::move(callback), "tallybrook", sql, "delete_general_ledgers.sql",
                                     [](const GeneralLedger& row) { return std::tuple(row.created_at); });
}
