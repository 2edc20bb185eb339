// The journal descriptions of every fiscal year: the labels entries are booked under.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

class JournalDescriptionController {
public:
    // Four of the five routes share the path /journal_descriptions/json and are told apart only by
    // HTTP method (get, post, put, del); a get on the plain /journal_descriptions goes to the csp
    // handler instead. The last string of each route names its handler as Class::method.
    static std::vector<framework::Route<JournalDescriptionController>> routes() {
        using framework::Method;
        using C = JournalDescriptionController;
        return {
            {"/journal_descriptions/json", Method::get, &C::get_journal_descriptions_json, "JournalDescriptionController::get_journal_descriptions_json"},
            {"/journal_descriptions", Method::get, &C::get_journal_descriptions_csp, "JournalDescriptionController::get_journal_descriptions_csp"},
            {"/journal_descriptions/json", Method::post, &C::post_journal_description_json, "JournalDescriptionController::post_journal_description_json"},
            {"/journal_descriptions/json", Method::put, &C::put_journal_description_json, "JournalDescriptionController::put_journal_description_json"},
            {"/journal_descriptions/json", Method::del, &C::delete_journal_description_json, "JournalDescriptionController::delete_journal_description_json"},
        };
    }

    JournalDescriptionController();

    // Each handler gets the request and a callback that carries the answer back.
    void get_journal_descriptions_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_journal_descriptions_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_journal_description_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_journal_description_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_journal_description_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Set by the constructor; every handler is const, so none can change it while serving a
    // request.
    vek::utils::Sql sql;
};
