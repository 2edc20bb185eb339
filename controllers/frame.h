// The controller frame: the handler shapes every HTTP controller is made of.
// A handler takes its database client, builds a work coroutine holding copies
// of what it needs, and starts it on the I/O thread that read the request; the
// coroutine runs its statements inside the catch ladder and answers through
// the callback. (Starting it there, not on the one main loop, spares every
// request a hop through a single thread, which the profile showed becoming
// the service's limit under load.)
#pragma once

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <json/json.h>

#include "framework/app.h"
#include "framework/db.h"
#include "framework/http.h"
#include "framework/log.h"
#include "framework/task.h"
#include "framework/utf8.h"
#include "framework/view.h"
#include "format/payload_json.h"
#include "utils/sql.h"
#include "utils/tuple.h"

namespace vek::frame {

using framework::Callback;
using framework::RequestPtr;
using framework::Task;

// What a work coroutine holds: copies of the request, the callback, the
// database client and the catalogue, and the last log record that tells of
// the request.
struct Work {
    RequestPtr request;
    Callback callback;
    std::shared_ptr<framework::db::Client> db;
    utils::Sql sql;
    std::uint64_t told_in_log = 0;

    // Runs the catalogue's statement file with args bound by position.
    template <class... Args>
    framework::db::QueryAwaiter run(const std::string& file, Args&&... args) {
        return db->execute(sql(file), std::forward<Args>(args)...);
    }
    // Answers once the log holds what the request logged, and what this
    // thread logged last (a handler's own lines before it answers).
    void answer(int status) { answer(framework::Response::make(status)); }
    void answer(const framework::ResponsePtr& response) {
        told_in_log = std::max(told_in_log, framework::log::last_record_here());
        answer_as_accepted(response);
    }
    // Answers once the log holds what the request logged when it was
    // accepted: for the frame's own shapes, which log nothing after that
    // (this thread's last lines may be another request's).
    void answer_as_accepted(const framework::ResponsePtr& response) {
        if (response) response->tell_in_log(told_in_log);
        callback(response);
    }
};

// Which failures a work coroutine answers itself. full: database error 500
// (logged at info), thrown status as that status, other standard exception
// 500 (its text on standard error). database_only: the database error and
// the frame's own thrown status; anything else escapes the coroutine, which
// the framework logs, and the dropped callback answers an empty 500.
enum class Ladder { full, database_only };

// Starts body(work) inside the catch ladder; it runs on the calling thread up
// to its first statement and goes on where the database resumes it.
template <class Body>
void queue(Work work, Body body, Ladder ladder = Ladder::full) {
    framework::coroutine_job(
        [work = std::move(work), body = std::move(body), ladder]() mutable -> Task<> {
            try {
                co_await body(work);
            } catch (const framework::db::Error& error) {
                FW_LOG_INFO << error.what();
                work.answer(500);
            } catch (const framework::Status& status) {
                work.answer(static_cast<int>(status));
            } catch (const std::exception& error) {
                if (ladder == Ladder::database_only) throw;
                std::cerr << error.what() << '\n';
                work.answer(500);
            }
        })();
}

inline Work work_for(const RequestPtr& request, Callback&& callback, const char* client, const utils::Sql& sql) {
    return Work{request, std::move(callback), framework::App::instance().db(client), sql};
}

// The query value a GET route requires; throws the status 400 when absent.
// An empty value counts as present.
inline std::string query_value(const Work& work, const char* key) {
    const auto& parameters = work.request->parameters();
    auto found = parameters.find(key);
    if (found == parameters.end()) throw framework::Status::bad_request;
    return found->second;
}

// Runs a listing statement: with a query key, its value is the one argument,
// bound as text; without one, nothing is bound.
inline framework::db::QueryAwaiter run_listing(Work& work, const char* file, const char* query_key) {
    if (query_key == nullptr) return work.run(file);
    return work.run(file, query_value(work, query_key));
}

// The payload of one listing row, read by column position.
template <class Payload>
Payload from_row(const framework::db::Row& row) {
    typename Payload::Tuple tuple{};
    utils::set_tuple(tuple, row);
    return Payload(tuple);
}

// The JSON array of the payloads' images, or JSON null for no rows: the
// reference of the listings' answer, which json_answer writes directly.
template <class Payload>
Json::Value to_json_array(const framework::db::Result& result) {
    Json::Value answer;
    Json::ArrayIndex counter = 0;
    for (const auto& row : result) answer[counter++] = from_row<Payload>(row).json;
    return answer;
}

// The reference text of a listing's answer: the array above as the JSON
// library writes it, made valid UTF-8.
template <class Payload>
std::string reference_json(const framework::db::Result& result) {
    return framework::valid_utf8(framework::to_compact_json(to_json_array<Payload>(result)));
}

// The JSON answer of a listing, written straight from its rows.
template <class Payload>
framework::ResponsePtr json_answer(const framework::db::Result& result) {
    std::string body;
    format::append_json_rows<Payload>(body, result);
    auto response = framework::Response::make(200);
    response->set_content_type("application/json");
    response->set_body(std::move(body));
    return response;
}

// GET shape, JSON: the listing's rows as their payloads' images.
template <class Payload>
void list_json(const RequestPtr& request, Callback&& callback, const char* client, const utils::Sql& sql,
               const char* file, const char* query_key, Ladder ladder = Ladder::full) {
    queue(
        work_for(request, std::move(callback), client, sql),
        [file, query_key](Work& work) -> Task<> {
            auto result = co_await run_listing(work, file, query_key);
            work.answer_as_accepted(json_answer<Payload>(result));
        },
        ladder);
}

// The text of a table page: its title, its JSON route and its captions, which
// are the listing's column names.
struct Page {
    std::string title;
    std::string path;
    std::list<std::string> header;
};

// Renders the table page of rows.
framework::ResponsePtr render_page(const Page& page, const framework::db::Result& result);

// GET shape, page: the listing's rows on the table page.
inline void list_page(const RequestPtr& request, Callback&& callback, const char* client, const utils::Sql& sql,
                      const char* file, const char* query_key, Page page, Ladder ladder = Ladder::full) {
    queue(
        work_for(request, std::move(callback), client, sql),
        [file, query_key, page = std::move(page)](Work& work) -> Task<> {
            auto result = co_await run_listing(work, file, query_key);
            work.answer_as_accepted(render_page(page, result));
        },
        ladder);
}

// What a body handler logs at info once the payload is built: the text of
// one SQL file of the route (none when sql_file is null), then the payload's
// JSON in styled form when payload is set.
struct Log {
    const char* sql_file = nullptr;
    bool payload = true;
};
inline constexpr Log log_nothing{nullptr, false};

// Body route: a JSON body built into Payload (missing or invalid: empty 400,
// the failure's text logged at info), logged as log says, then body(work,
// payload) started inside the catch ladder. The coroutine answers itself.
template <class Payload, class Body>
void accept(const RequestPtr& request, Callback&& callback, const char* client, const utils::Sql& sql, Log log,
            Body body, Ladder ladder = Ladder::full) {
    auto db = framework::App::instance().db(client);
    auto json = request->take_json();
    if (!json) {
        callback(framework::Response::make(400));
        return;
    }
    // Built once, from the request's own value, which becomes its image.
    std::optional<Payload> payload;
    try {
        payload.emplace(std::move(*json));
    } catch (const std::exception& error) {
        FW_LOG_INFO << error.what();
        auto refusal = framework::Response::make(400);
        refusal->tell_in_log(framework::log::last_record_here());
        callback(refusal);
        return;
    }
    if (log.sql_file != nullptr) {
        FW_LOG_INFO << sql(log.sql_file);
    }
    if (log.payload) {
        FW_LOG_INFO << framework::to_styled_json(payload->json);
    }
    Work work{request, std::move(callback), std::move(db), sql};
    if (log.sql_file != nullptr || log.payload) work.told_in_log = framework::log::last_record_here();
    queue(
        std::move(work),
        [payload = std::move(*payload), body = std::move(body)](Work& work) -> Task<> {
            co_await body(work, payload);
        },
        ladder);
}

// Write shape: one statement with the arguments that bind(payload) returns
// as a tuple, then an empty 200. Logs the statement's text and the payload
// unless told otherwise.
template <class Payload, class Bind>
void write(const RequestPtr& request, Callback&& callback, const char* client, const utils::Sql& sql,
           const char* file, Bind bind, Log log = {}, Ladder ladder = Ladder::full) {
    if (log.sql_file == nullptr && log.payload) log.sql_file = file;
    accept<Payload>(
        request, std::move(callback), client, sql, log,
        [file, bind](Work& work, const Payload& payload) -> Task<> {
            auto statement = std::apply(
                [&](auto&&... args) { return work.run(file, std::forward<decltype(args)>(args)...); },
                bind(payload));
            co_await statement;
            work.answer_as_accepted(framework::Response::make(200));
        },
        ladder);
}

// A route that is registered but not offered: an empty 501 at once.
inline void not_offered(Callback&& callback) { callback(framework::Response::make(501)); }

// The same answered from a work coroutine that holds only the request and
// the callback.
inline void not_offered_queued(const RequestPtr& request, Callback&& callback) {
    framework::App::instance().main_loop().queue(framework::coroutine_job(
        [request, callback = std::move(callback)]() -> Task<> {
            callback(framework::Response::make(501));
            co_return;
        }));
}

}  // namespace vek::frame
