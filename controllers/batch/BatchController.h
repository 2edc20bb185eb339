// The records of batch programs: batch tracks and their batch logs.
#pragma once

#include <vector>

#include "framework/app.h"
#include "utils/sql.h"

class BatchController {
public:
    // Each entry pairs a path and a method with a const member handler and its name. The same path
    // serves a GET listing and a POST insert, for example /batches/tracks/json.
    static std::vector<framework::Route<BatchController>> routes() {
        using framework::Method;
        using C = BatchController;
        return {
            {"/batches/tracks", Method::get, &C::get_batchtracks_csp, "BatchController::get_batchtracks_csp"},
            {"/batches/logs", Method::get, &C::get_batchlogs_csp, "BatchController::get_batchlogs_csp"},
            {"/batches/tracks/json", Method::get, &C::get_batchtracks_json, "BatchController::get_batchtracks_json"},
            {"/batches/logs/json", Method::get, &C::get_batchlogs_json, "BatchController::get_batchlogs_json"},
            {"/batches/tracks/json", Method::post, &C::post_batchtrack_json, "BatchController::post_batchtrack_json"},
            {"/batches/logs/json", Method::post, &C::post_batchlog_json, "BatchController::post_batchlog_json"},
        };
    }

    // Roots the statement catalogue at the batch directory.
    BatchController();

    // The _csp handlers answer with the rendered table page; the _json ones answer with JSON.
    void get_batchtracks_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_batchlogs_csp(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_batchtracks_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void get_batchlogs_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_batchtrack_json(const framework::RequestPtr& request, framework::Callback&& callback) const;
    void post_batchlog_json(const framework::RequestPtr& request, framework::Callback&& callback) const;

private:
    // work_for copies this catalogue into each Work, which holds it by value, so the handlers can
    // stay const.
    vek::utils::Sql sql;
};
