// The closing state of each fiscal year; closing a year clears its general
// ledger and financial statements.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Handlers for year closings. All are const and share only sql, so the post's transaction is the
// only place where closing and clearing are tied together.
class JournalClosedController {
public:
    // Listings on /journal_closed and its /json form, plus post, put and delete on
    // /journal_closed/json. Put and delete are routed but answer not offered. Each trailing string
    // names its handler.
    static std::vector<framework::Route<JournalClosedController>> routes() {
        using framework::Method;
        using C = JournalClosedController;
        return {
            {"/journal_closed/json", Method::get, &C::get_journal_closed_json, "JournalClosedController::get_journal_closed_json"},
            {"/journal_closed", Method::get, &C::get_journal_closed_csp, "JournalClosedController::get_journal_closed_csp"},
            {"/journal_closed/json", Method::post, &C::post_journal_closed_json, "JournalClosedController::post_journal_closed_json"},
            {"/journal_closed/json", Method::put, &C::put_journal_closed_json, "JournalClosedController::put_journal_closed_json"},
            {"/journal_closed/json", Method::del, &C::delete_journal_closed_json, "JournalClosedController::delete_journal_closed_json"},
        };
    }

    JournalClosedController();

    void get_journal_closed_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_journal_closed_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_journal_closed_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_journal_closed_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_journal_closed_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Set to the journal_closed statement directory. The post reads its insert and both delete
    // statements through it.
    vek::utils::Sql sql;
};
