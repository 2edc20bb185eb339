/*
 * Serves the account items of the "tallybrook" client: a year's listing as JSON or as a table
 * page, and insert, update and delete from a JSON body. Every handler uses the frame's default
 * Ladder::full. Because the writes pass the default Log, each one logs its statement text and its
 * payload at info before the statement runs.
 */
#include "tallybrook/AccountItemController.h"

#include <tuple>

#include "format/tallybrook/account_item.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using vek::format::AccountItem;

static framework::ControllerRegistration<AccountItemController> registration;

AccountItemController::AccountItemController() : sql("/sqlite3/tallybrook/account_item") {}

void AccountItemController::get_account_items_json(const RequestPtr& request, Callback&& callback) const {
    // The year must be in the query, or query_value throws 400. Its value is the one argument,
    // bound as text, and an empty year still runs.
    vek::frame::list_json<AccountItem>(request, std::move(callback), "tallybrook", sql, "get_account_items.sql", "year");
}

void AccountItemController::get_account_items_csp(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_page(request, std::move(callback), "tallybrook", sql, "get_account_items.sql", "year",
                          {"account items", "/account_items/json", {"id", "year", "code", "name", "category", "color"}});
}

void AccountItemController::post_account_item_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<AccountItem>(request, std::move(callback), "tallybrook", sql, "insert_account_item.sql",
                                   [](const AccountItem& item) {
                                       // Binds five arguments by position; the id is not bound on
                                       // insert.
                                       return std::tuple(item.year, item.code, item.name, item.category, item.color);
                                   });
}

void AccountItemController::put_account_item_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::write<AccountItem>(
        request, std::move(callback), "tallybrook", sql, "update_account_item.sql", [](const AccountItem& item) {
            // The id comes last, after the five fields, so the update file's placeholders must
            // follow that order.
            return std::tuple(item.year, item.code, item.name, item.category, item.color, item.id);
        });
}

// The whole item must be valid although only its id is bound.
void AccountItemController::delete_account_item_json(const RequestPtr& request, Callback&& callback) const {
    // Answers 200 once the statement completes, without looking at its result.
    vek::frame::write<AccountItem>(request, std::move(callback), "tallybrook", sql, "delete_account_item.sql",
                                   [](const AccountItem& item) { return std::tuple(item.id); });
}
