/*
 * Serves the batch tables, tracks and logs, as HTML table pages, JSON listings and JSON inserts.
 * Each handler passes its request to one of the frame's shapes, using the "batch" client and
 * statement files under /sqlite3/batch/batches. Listings bind nothing, and inserts bind only the
 * fields their lambda returns. Every route uses Ladder::database_only, so the coroutine answers
 * only database errors and thrown statuses; any other exception escapes it.
 */
#include "batch/BatchController.h"

#include <tuple>

#include "format/batch/batchlog.h"
#include "format/batch/batchtrack.h"
#include "frame.h"

using framework::Callback;
using framework::RequestPtr;
using vek::format::Batchlog;
using vek::format::Batchtrack;
using vek::frame::Ladder;

static framework::ControllerRegistration<BatchController> registration;

namespace {

// The batch tables are reached through their own client; every listing is
// the whole table, so no route takes a query key.
constexpr const char* client = "batch";
// With no query key, run_listing runs the file with nothing bound and never calls query_value, so
// no listing here can answer 400 for a missing key.
constexpr const char* no_query = nullptr;

}  // namespace

BatchController::BatchController() : sql("/sqlite3/batch/batches") {}

void BatchController::get_batchtracks_csp(const RequestPtr& request, Callback&& callback) const {
    // The captions are the page's header; the rows come from the same statement file as the JSON
    // route named here.
    vek::frame::list_page(request, std::move(callback), client, sql, "get_batchtracks.sql", no_query,
                          {"batch tracks", "/batches/tracks/json", {"id", "user", "path", "port", "args"}},
                          Ladder::database_only);
}

void BatchController::get_batchlogs_csp(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_page(
        request, std::move(callback), client, sql, "get_batchlogs.sql", no_query,
        {"batch logs", "/batches/logs/json", {"track_id", "created_at", "path", "port", "status", "message"}},
        Ladder::database_only);
}

void BatchController::get_batchtracks_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<Batchtrack>(request, std::move(callback), client, sql, "get_batchtracks.sql", no_query,
                                      Ladder::database_only);
}

void BatchController::get_batchlogs_json(const RequestPtr& request, Callback&& callback) const {
    vek::frame::list_json<Batchlog>(request, std::move(callback), client, sql, "get_batchlogs.sql", no_query,
                                    Ladder::database_only);
}

// The id is required but the database assigns it.
void BatchController::post_batchtrack_json(const RequestPtr& request, Callback&& callback) const {
    // Binds user, path, port and args by position; the track's id is never bound.
    vek::frame::write<Batchtrack>(
        request, std::move(callback), client, sql, "insert_batchtrack.sql",
        [](const Batchtrack& track) { return std::tuple(track.user, track.path, track.port, track.args); },
        vek::frame::log_nothing, Ladder::database_only);
}

// created_at, path and port are required but come from the database.
void BatchController::post_batchlog_json(const RequestPtr& request, Callback&& callback) const {
    // Binds track_id, status and message. With log_nothing nothing is logged before the statement
    // runs, and told_in_log stays 0.
    vek::frame::write<Batchlog>(
        request, std::move(callback), client, sql, "insert_batchlog.sql",
        [](const Batchlog& log) { return std::tuple(log.track_id, log.status, log.message); },
        vek::frame::log_nothing, Ladder::database_only);
}
