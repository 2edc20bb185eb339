#include "tallybrook/InitializerController.h"

#include <array>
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
};

// Creation order: the record table first, so that every later creation can be
// recorded.
constexpr std::array<Table, 9> tables{{
    {"initializer", "create_table_initializer.sql"},
    {"batchtrack", "create_table_batchtrack.sql"},
    {"batchlog", "create_table_batchlog.sql"},
    {"account_item", "create_table_account_item.sql"},
    {"journal_description", "create_table_journal_description.sql"},
    {"journal", "create_table_journal.sql"},
    {"journal_closed", "create_table_journal_closed.sql"},
    {"general_ledger", "create_table_general_ledger.sql"},
    {"financial_statement", "create_table_financial_statement.sql"},
}};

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

InitializerController::InitializerController() : sql("/sqlite3/tallybrook/initializer") {}

void InitializerController::get_initializer_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::queue(vek::frame::work_for(request, std::move(callback), "tallybrook", sql),
                      [](Work& work) -> Task<> {
                          const auto result = co_await table_pass(work);
                          const auto answer = vek::frame::to_json_array<vek::format::Initializer>(result);
                          if (result.empty()) no_records();
                          work.answer(framework::Response::json(answer));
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
