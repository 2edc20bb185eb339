/*
 * Handles fiscal-year closings: it lists them per year as JSON or as a page, and records a new one
 * on post. A closing with closed_off set also deletes that year's general-ledger and
 * financial-statement rows in the same transaction; one without it is a single insert. Updates and
 * deletes are answered as not offered without reading the request.
 */
#include "tallybrook/JournalClosedController.h"

#include "format/tallybrook/journal_closed.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using framework::Task;
using vek::format::JournalClosed;
using vek::frame::Work;

static framework::ControllerRegistration<JournalClosedController> registration;

JournalClosedController::JournalClosedController() : sql("/sqlite3/tallybrook/journal_closed") {}

void JournalClosedController::get_journal_closed_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<JournalClosed>(request, std::move(callback), "tallybrook", sql, "get_journal_closed.sql",
                                         "year");
}

void JournalClosedController::get_journal_closed_csp(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_journal_closed.sql", "year",
                          {"jorunal_closed", "/journal_closed/json", {"id", "year", "closed_off", "created_at"}});
}

// Records the closing; a closed year also loses its ledger and statement
// rows. The closing row and the deletions commit together, so a failure
// leaves neither the row nor half the deletions.
void JournalClosedController::post_journal_closed_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::accept<JournalClosed>(
        request, std::move(callback), "tallybrook", sql, {"insert_journal_closed.sql"},
        [](Work& work, const JournalClosed& closing) -> Task<> {
            // Example: {year 2023, closed_off false} is a single insert of (2023, false) outside
            // any transaction, and nothing is deleted.
            if (!closing.closed_off) {
                co_await work.run("insert_journal_closed.sql", closing.year, closing.closed_off);
                work.answer(200);
                co_return;
            }
            // With closed_off true, the insert and both deletions run on one transaction, all
            // bound with the year, for example 2023. None of them takes effect until commit.
            const auto insert = work.sql("insert_journal_closed.sql");
            auto transaction = co_await work.db->begin();
            co_await transaction->execute(insert, closing.year, closing.closed_off);
            // Both files are read through this controller's own statement source, not the ledger's
            // or the statement's, and each is bound with the year only.
            for (const char* file : {"delete_general_ledgers.sql", "delete_financial_statements.sql"}) {
                const auto statement = work.sql(file);
                // Each deletion logs its statement text and the whole request body before it runs.
                FW_LOG_INFO << statement;
                FW_LOG_INFO << closing.json.toStyledString();
                co_await transaction->execute(statement, closing.year);
            }
            co_await transaction->commit();
            work.answer(200);
        });
}

// The request is unnamed and not passed on; not_offered receives only the callback, unlike
// not_offered_queued in the other controllers.
void JournalClosedController::put_journal_closed_json(const RequestPtr&, Callback&& callback) const {
    vek::frame::not_offered(std::move(callback));
}

void JournalClosedController::delete_journal_closed_json(const RequestPtr&, Callback&& callback) const {
    vek::frame::not_offered(std::move(callback));
}
