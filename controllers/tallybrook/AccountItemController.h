// The chart of account items of every fiscal year.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Handlers for account items. Each one is const and takes the request and a callback moved in by
// the framework, so the only state, sql, is shared unchanged by every request.
class AccountItemController {
public:
    // Each route pairs a path and method with a handler. The four /json routes share one path and
    // differ only by method, while /account_items serves the page listing. The last string is the
    // handler's name written out and has to follow any rename of the member it sits beside.
    static std::vector<framework::Route<AccountItemController>> routes() {
        using framework::Method;
        using C = AccountItemController;
        return {
            {"/account_items/json", Method::get, &C::get_account_items_json, "AccountItemController::get_account_items_json"},
            {"/account_items", Method::get, &C::get_account_items_csp, "AccountItemController::get_account_items_csp"},
            {"/account_items/json", Method::post, &C::post_account_item_json, "AccountItemController::post_account_item_json"},
            {"/account_items/json", Method::put, &C::put_account_item_json, "AccountItemController::put_account_item_json"},
            {"/account_items/json", Method::del, &C::delete_account_item_json, "AccountItemController::delete_account_item_json"},
        };
    }

    AccountItemController();

    void get_account_items_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_account_items_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_account_item_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_account_item_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_account_item_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // The statement source that every handler reads from; no handler can change it, since all are
    // const.
    vek::utils::Sql sql;
};
