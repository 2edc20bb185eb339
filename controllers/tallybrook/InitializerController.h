// Creates the service's tables on request and lists what it has created.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

// Offers only two GET routes and no writes. Its constructor blocks until the pass over existing
// tables has finished.
class InitializerController {
public:
    // The JSON and page listings of the creation records; both run the table pass before
    // answering.
    static std::vector<framework::Route<InitializerController>> routes() {
        return {
            {"/initializers/json", framework::Method::get, &InitializerController::get_initializer_json,
             "InitializerController::get_initializer_json"},
            {"/initializers", framework::Method::get, &InitializerController::get_initializer_csp,
             "InitializerController::get_initializer_csp"},
        };
    }

    InitializerController();

    void get_initializer_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_initializer_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // Set to the initializer statement directory. The constructor also hands a copy of it to the
    // startup coroutine it waits on.
    vek::utils::Sql sql;
};
