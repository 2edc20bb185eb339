// Opening a fiscal year from the previous one, and resetting a year.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

class RenewalController {
public:
    // Both routes are POSTs, each on its own path; the reset route deletes a year's journal
    // entries, account items and journal descriptions instead of opening the year.
    static std::vector<framework::Route<RenewalController>> routes() {
        using framework::Method;
        using C = RenewalController;
        return {
            {"/renewal/json", Method::post, &C::post_renewal_json, "RenewalController::post_renewal_json"},
            {"/renewal/reset/json", Method::post, &C::post_reset_renewal_json, "RenewalController::post_reset_renewal_json"},
        };
    }

    RenewalController();

    // Hands the request to vek::frame::accept as a Renewal, which runs renew in one transaction.
    void post_renewal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_reset_renewal_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Loaded from /sqlite3/tallybrook/renewal by the constructor.
    vek::utils::Sql sql;
};
