/*
 * Serves the journal descriptions of each year through the shared frame helpers, reading every
 * statement from the journal_description directory. Listings run get_journal_descriptions.sql with
 * year as their key. Post, put and delete each bind a different slice of the posted description to
 * their own statement, and only the insert writes prev_id.
 */
#include "tallybrook/JournalDescriptionController.h"

#include <tuple>

#include "format/tallybrook/journal_description.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using vek::format::JournalDescription;

static framework::ControllerRegistration<JournalDescriptionController> registration;

JournalDescriptionController::JournalDescriptionController() : sql("/sqlite3/tallybrook/journal_description") {}

void JournalDescriptionController::get_journal_descriptions_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<JournalDescription>(request, std::move(callback), "tallybrook", sql,
                                              "get_journal_descriptions.sql", "year");
}

void JournalDescriptionController::get_journal_descriptions_csp(const RequestPtr& request, Callback&& callback) const {
    // After id, the page columns follow the description's fields in the same order that the insert
    // binds them.
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_journal_descriptions.sql", "year",
                          {"journal description",
                           "/journal_descriptions/json",
                           {"id", "prev_id", "year", "rank", "name", "classify", "color"}});
}

void JournalDescriptionController::post_journal_description_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<JournalDescription>(
        request, std::move(callback), "tallybrook", sql, "insert_journal_description.sql",
        [](const JournalDescription& description) {
            // Six values by position: prev_id first, then year, rank, name, classify and color. id
            // is not bound.
            return std::tuple(description.prev_id, description.year, description.rank, description.name,
                              description.classify, description.color);
        });
}

// prev_id is required but stays as stored: it records where a description was renewed from.
void JournalDescriptionController::put_journal_description_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<JournalDescription>(
        request, std::move(callback), "tallybrook", sql, "update_journal_description.sql",
        [](const JournalDescription& description) {
            // The insert's fields without prev_id, with id last. For example, {id 7, year 2024,
            // rank 3, ...} binds (2024, 3, name, classify, color, 7), so reordering the tuple
            // shifts every column.
            return std::tuple(description.year, description.rank, description.name, description.classify,
                              description.color, description.id);
        });
}

// The whole description must be valid although only its id is bound.
void JournalDescriptionController::delete_journal_description_json(const RequestPtr& request,
                                                                   Callback&& callback) const {
    vek::frame::write<JournalDescription>(request, std::move(callback), "tallybrook", sql,
                                          "delete_journal_description.sql",
                                          [](const JournalDescription& description) { return std::tuple(description.id); });
}
