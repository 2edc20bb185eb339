// The general-ledger rows of each closing.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Handlers for general-ledger rows. All are const and share only sql, which the constructor sets
// to the general_ledger statement directory.
class GeneralLedgerController {
public:
    // The JSON path carries all four methods and the bare path the page. Delete is a real handler
    // here, removing rows by created_at, while put answers not offered. Each trailing string names
    // its handler and must be kept in step with it.
    static std::vector<framework::Route<GeneralLedgerController>> routes() {
        using framework::Method;
        using C = GeneralLedgerController;
        return {
            {"/general_ledgers/json", Method::get, &C::get_general_ledger_json, "GeneralLedgerController::get_general_ledger_json"},
            {"/general_ledgers", Method::get, &C::get_general_ledger_csp, "GeneralLedgerController::get_general_ledger_csp"},
            {"/general_ledgers/json", Method::post, &C::post_general_ledger_json, "GeneralLedgerController::post_general_ledger_json"},
            {"/general_ledgers/json", Method::put, &C::put_general_ledger_json, "GeneralLedgerController::put_general_ledger_json"},
            {"/general_ledgers/json", Method::del, &C::delete_general_ledger_json, "GeneralLedgerController::delete_general_ledger_json"},
        };
    }

    GeneralLedgerController();

    void get_general_ledger_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_general_ledger_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_general_ledger_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void put_general_ledger_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void delete_general_ledger_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Read by every handler and never changed after construction.
    vek::utils::Sql sql;
};
