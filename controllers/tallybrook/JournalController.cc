#include "tallybrook/JournalController.h"

#include <string>
#include <tuple>

#include "format/tallybrook/journal.h"
#include "frame.h"
#include "utils/translation.h"

using framework::Callback;
using framework::RequestPtr;
using framework::Task;
using vek::format::Journal;
using vek::frame::Work;

static framework::ControllerRegistration<JournalController> registration;

namespace {

// The year an entry's date lies in, as the text the statements compare.
std::string year_text(const Journal& entry) { return entry.date.substr(0, 4); }

// The nine arguments of "insert_journal.sql" and the first nine of "update_journal.sql".
auto booking(const Journal& entry) {
    return std::tuple(entry.date, entry.debit_account_code, entry.debit_money, entry.credit_account_code,
                      entry.credit_money, entry.journal_description_id, entry.journal_description, entry.valid,
                      entry.always_on);
}

// The same month and day one year later, at midnight.
std::string next_year_midnight(const std::string& date) {
    namespace translation = vek::utils::translation;
    return translation::date_to_datetime(
        translation::to_string(translation::next_year(translation::datetime_to_ymd(date))));
}

}  // namespace

JournalController::JournalController() : sql("/sqlite3/tallybrook/journal") {}

void JournalController::get_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<Journal>(request, std::move(callback), "tallybrook", sql, "get_journals.sql", "year");
}

void JournalController::get_journal_csp(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_journals.sql", "year",
                          {"journal",
                           "/journals/json",
                           {"id", "date", "debit_account_code", "debit_account_name", "debit_account_category",
                            "debit_money", "credit_account_code", "credit_account_name", "credit_account_category",
                            "credit_money", "journal_description_id", "journal_description_name",
                            "journal_description_classify", "journal_description", "valid", "always_on",
                            "updated_at"}});
}

void JournalController::post_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<Journal>(request, std::move(callback), "tallybrook", sql, "insert_journal.sql", booking);
}

void JournalController::put_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<Journal>(request, std::move(callback), "tallybrook", sql, "update_journal.sql",
                               [](const Journal& entry) { return std::tuple_cat(booking(entry), std::tuple(entry.id)); });
}

// The whole entry must be valid although only its id is bound.
void JournalController::delete_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<Journal>(request, std::move(callback), "tallybrook", sql, "delete_journal.sql",
                               [](const Journal& entry) { return std::tuple(entry.id); });
}

// Copies the entries of the request's year under its journal description name
// into the following year, not valid. The select and every insert share one
// transaction, so a row that fails leaves none of the copies behind.
void JournalController::copy_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::accept<Journal>(
        request, std::move(callback), "tallybrook", sql, {"get_copy_journals.sql"},
        [](Work& work, const Journal& copy) -> Task<> {
            const auto select = work.sql("get_copy_journals.sql");
            auto transaction = co_await work.db->begin();
            const auto rows = co_await transaction->execute(select, year_text(copy), copy.journal_description_name);
            for (const auto& row : rows) {
                const auto entry = vek::frame::from_row<Journal>(row);
                const auto date = next_year_midnight(entry.date);
                co_await transaction->execute(work.sql("insert_journal.sql"), date,
                                              entry.debit_account_code, entry.debit_money, entry.credit_account_code,
                                              entry.credit_money, entry.journal_description_id,
                                              entry.journal_description, false, entry.always_on);
            }
            co_await transaction->commit();
            work.answer(200);
        });
}

// Deletes the entries of the request's year that are not valid.
void JournalController::delete_invalid_journal_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<Journal>(request, std::move(callback), "tallybrook", sql, "delete_invalid_journals.sql",
                               [](const Journal& entry) { return std::tuple(year_text(entry)); });
}
