// The financial-statement rows of each closing, from which the renewal books
// the next year's opening entries.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Handlers for financial-statement rows. All are const and share only sql, so concurrent requests
// touch no controller state.
class FinancialStatementController {
public:
    // Five routes: the JSON and page listings, then insert, update and delete on the shared
    // /financial_statements/json path, told apart only by method. Update and delete are routed
    // even though their handlers answer not offered. The trailing string is the handler's name and
    // must follow any rename.
    static std::vector<framework::Route<FinancialStatementController>> routes() {
        using framework::Method;
        using C = FinancialStatementController;
        return {
            {"/financial_statements/json", Method::get, &C::get_financial_statement_json, "FinancialStatementController::get_financial_statement_json"},
            {"/financial_statements", Method::get, &C::get_financial_statement_csp, "FinancialStatementController::get_financial_statement_csp"},
            {"/financial_statements/json", Method::post, &C::post_financial_statement_json, "FinancialStatementController::post_financial_statement_json"},
            {"/financial_statements/json", Method::put, &C::put_financial_statement_json, "FinancialStatementController::put_financial_statement_json"},
            {"/financial_statements/json", Method::del, &C::delete_financial_statement_json, "FinancialStatementController::delete_financial_statement_json"},
        };
    }

    FinancialStatementController();

    void get_financial_statement_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_financial_statement_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_financial_statement_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_financial_statement_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_financial_statement_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Set once in the constructor to the financial_statement statement directory and only read
    // afterwards.
    vek::utils::Sql sql;
};
