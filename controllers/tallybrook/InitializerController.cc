#include "tallybrook/InitializerController.h"

#include <array>
#include <future>
#include <utility>

#include "format/tallybrook/initializer.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using framework::Task;
using vek::frame::Work;

static framework::ControllerRegistration<InitializerController> registration;

namespace {

struct Table {
    const char* name;
    const char* create_file;
    // Created with the table, and added to a table that an earlier version
    // created without them: the indexes of what the listings, their joins and
    // the deletes select on, and the rules an older form of the table lacks.
    // Unused places are null.
    std::array<const char*, 4> companion_files;
};

// Creation order: the record table first, so that every later creation can be
// recorded.
constexpr std::array<Table, 9> tables{{
    {"initializer", "create_table_initializer.sql", {}},
    {"batchtrack", "create_table_batchtrack.sql", {}},
    {"batchlog", "create_table_batchlog.sql", {}},
    {"account_item",
     "create_table_account_item.sql",
     {"create_index_account_item_year_text.sql", "create_index_account_item_year_code.sql"}},
    {"journal_description",
     "create_table_journal_description.sql",
     {"create_index_journal_description_year_text.sql", "create_index_journal_description_year_rank.sql"}},
    {"journal", "create_table_journal.sql", {"create_index_journal_year.sql", "create_index_journal_date.sql"}},
    {"journal_closed",
     "create_table_journal_closed.sql",
     {"create_index_journal_closed_year_text.sql", "create_index_journal_closed_year.sql"}},
    {"general_ledger",
     "create_table_general_ledger.sql",
     {"create_index_general_ledger_closing_text.sql", "create_index_general_ledger_closing.sql",
      "create_index_general_ledger_created_at.sql"}},
    {"financial_statement",
     "create_table_financial_statement.sql",
     {"create_index_financial_statement_closing_text.sql", "create_index_financial_statement_closing.sql",
      "create_index_financial_statement_year.sql", "create_trigger_financial_statement_year_required.sql"}},
}};

// Adds the indexes and rules of the tables that an earlier version created
// without them; every row stays. One that cannot be made (a table of the same
// name made by another program, say) is logged and left out.
Task<> complete_existing_tables(std::shared_ptr<framework::db::Client> db, vek::utils::Sql sql) {
    for (const auto& table : tables) {
        const auto found = co_await db->execute(sql("get_sqlite_master.sql"), table.name);
        if (found.empty()) continue;
        for (const char* file : table.companion_files) {
            if (file == nullptr) continue;
            try {
                co_await db->execute(sql(file));
            } catch (const framework::db::Error& error) {
                FW_LOG_INFO << table.name << ": " << error.what();
            }
        }
    }
}

// Creates and records every missing table, then lists the records. A table's
// creation and its record commit together, and the existence is asked again
// under the write lock, so overlapping passes neither fail nor record a table
// twice.
Task<framework::db::Result> table_pass(Work& work) {
    for (const auto& table : tables) {
        const auto found = co_await work.run("get_sqlite_master.sql", table.name);
        if (!found.empty()) continue;

        auto transaction = co_await work.db->begin();
        const auto still_missing = co_await transaction->execute(work.sql("get_sqlite_master.sql"), table.name);
        if (still_missing.empty()) {
            co_await transaction->execute(work.sql(table.create_file));
            for (const char* file : table.companion_files) {
                if (file != nullptr) co_await transaction->execute(work.sql(file));
            }
            co_await transaction->execute(work.sql("insert_initializer.sql"), table.name);
        }
        co_await transaction->commit();
    }
    co_return co_await work.run("get_initializers.sql");
}

// An initializer table without records was not made by this service.
[[noreturn]] void no_records() {
    FW_LOG_INFO << "[FATAL ERROR]: initializerテーブルにレコードがありません。";
    throw framework::Status::internal_server_error;
}

}  // namespace

// The indexes and rules are in place before the first request is served. A failure
// here is logged and the service starts all the same: it only answers slower.
InitializerController::InitializerController() : sql("/sqlite3/tallybrook/initializer") {
    std::promise<void> done;
    auto finished = done.get_future();
    framework::spawn([](std::shared_ptr<framework::db::Client> db, vek::utils::Sql sql,
                        std::promise<void> done) -> Task<> {
        try {
            co_await complete_existing_tables(std::move(db), std::move(sql));
        } catch (const std::exception& error) {
            FW_LOG_INFO << error.what();
        }
        done.set_value();
    }(framework::App::instance().db("tallybrook"), sql, std::move(done)));
    finished.wait();
}

void InitializerController::get_initializer_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::queue(vek::frame::work_for(request, std::move(callback), "tallybrook", sql),
                      [](Work& work) -> Task<> {
                          const auto result = co_await table_pass(work);
                          auto answer = vek::frame::json_answer<vek::format::Initializer>(result);
                          if (result.empty()) no_records();
                          work.answer(answer);
                      });
}

void InitializerController::get_initializer_csp(const RequestPtr& request, Callback&& callback) const {
    vek::frame::queue(vek::frame::work_for(request, std::move(callback), "tallybrook", sql),
                      [](Work& work) -> Task<> {
                          const auto result = co_await table_pass(work);
                          if (result.empty()) no_records();
                          work.answer(vek::frame::render_page(
                              {"initializers", "/initializers/json", {"id", "table_name", "created_at"}}, result));
                      });
}
