/*
 * Serves the financial-statement rows by handing each request, with this controller's statement
 * source, to the shared frame helpers. Both listings run get_financial_statements.sql with
 * journal_closed_id as their key, one as JSON and one as a page. A post inserts one row through
 * insert_financial_statement.sql, and updates and deletes are answered as not offered. The static
 * registration below makes the framework aware of the controller, whose routes come from its
 * header.
 */
#include "tallybrook/FinancialStatementController.h"

#include <tuple>

#include "format/tallybrook/financial_statement.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using vek::format::FinancialStatement;

static framework::ControllerRegistration<FinancialStatementController> registration;

// Every statement file named in this file is read through this source, so each must exist under
// this directory.
FinancialStatementController::FinancialStatementController() : sql("/sqlite3/tallybrook/financial_statement") {}

void FinancialStatementController::get_financial_statement_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<FinancialStatement>(request, std::move(callback), "tallybrook", sql,
                                              "get_financial_statements.sql", "journal_closed_id");
}

void FinancialStatementController::get_financial_statement_csp(const RequestPtr& request, Callback&& callback) const {
    // The page shows these eight columns in this order and is paired with the
    // /financial_statements/json route.
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_financial_statements.sql",
                          "journal_closed_id",
                          {"financial statement",
                           "/financial_statements/json",
                           {"id", "journal_closed_id", "year", "financial_category", "account_code", "account_name",
                            "money", "created_at"}});
}

// The body's id, year and created_at are checked but not bound: the year is
// the closing's and created_at the database's.
void FinancialStatementController::post_financial_statement_json(const RequestPtr& request,
                                                                 Callback&& callback) const {
    vek::frame::write<FinancialStatement>(
        request, std::move(callback), "tallybrook", sql, "insert_financial_statement.sql",
        [](const FinancialStatement& row) {
            // Bound by position: the five values fill the insert's placeholders in this order, so
            // reordering either side shifts values into the wrong columns. log_nothing is passed
            // as the write's logging choice.
            return std::tuple(row.journal_closed_id, row.financial_category, row.account_code, row.account_name,
                              row.money);
        },
        vek::frame::log_nothing);
}

void FinancialStatementController::put_financial_statement_json(const RequestPtr& request,
                                                                Callback&& callback) const {
    // Rows change here only by insertion; updates and deletes both go to not_offered_queued, which
    // still receives the request.
    vek::frame::not_offered_queued(request, std::move(callback));
}

void FinancialStatementController::delete_financial_statement_json(const RequestPtr& request,
                                                                   Callback&& callback) const {
    vek::frame::not_offered_queued(request, std::move(callback));
}
