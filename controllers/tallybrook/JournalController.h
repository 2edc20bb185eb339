// The journal: one double-entry booking per entry, listed per year, with the
// copy of a year's entries into the next year and the purge of invalid ones.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Handlers for journal entries, all const and sharing only sql. The copy into the next year and
// the purge of invalid entries sit beside the usual listing, insert, update and delete.
class JournalController {
public:
    // Seven routes. /journals/json takes all four methods, while the copy is a POST on
    // /journals/copy/json and the purge a DELETE on /journals/invalid/json. They need their own
    // paths because a path and method pair maps to a single handler. Each name string follows its
    // handler.
    static std::vector<framework::Route<JournalController>> routes() {
        using framework::Method;
        using C = JournalController;
        return {
            {"/journals/json", Method::get, &C::get_journal_json, "JournalController::get_journal_json"},
            {"/journals", Method::get, &C::get_journal_csp, "JournalController::get_journal_csp"},
            {"/journals/json", Method::post, &C::post_journal_json, "JournalController::post_journal_json"},
            {"/journals/json", Method::put, &C::put_journal_json, "JournalController::put_journal_json"},
            {"/journals/json", Method::del, &C::delete_journal_json, "JournalController::delete_journal_json"},
            {"/journals/copy/json", Method::post, &C::copy_journal_json, "JournalController::copy_journal_json"},
            {"/journals/invalid/json", Method::del, &C::delete_invalid_journal_json, "JournalController::delete_invalid_journal_json"},
        };
    }

    JournalController();

    void get_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_journal_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void copy_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_invalid_journal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Set to the journal statement directory. copy_journal_json reads both get_copy_journals.sql
    // and insert_journal.sql through it inside its transaction.
    vek::utils::Sql sql;
};
