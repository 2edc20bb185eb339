// Batch tracks and batch logs over HTTP against the running service.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <json/json.h>

#include "support/bodies.h"
#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;

using support::Case;
using support::get;
using support::send;

// Every track is sent with id 0; the listings show the database's ids counting from 1.
Json::Value track(const std::string& user, const std::string& path, unsigned port_number, const std::string& args) {
    return support::object({{"id", 0}, {"user", user}, {"path", path}, {"port", port_number}, {"args", args}});
}

// created_at, path and port are fixed here; the listings later show these come from the database
// and the track rather than from the body.
Json::Value log(unsigned track_id, unsigned status, const std::string& message) {
    return support::object({{"track_id", track_id}, {"created_at", "2024-04-01 09:00:00"}, {"path", "/jobs/nightly"},
                            {"port", 9001}, {"status", status}, {"message", message}});
}

using Batches = support::InitializedService;

// Bodies that are not a JSON object, or not declared as JSON.
void expect_malformed_bodies_refused(const std::string& path) {
    SCOPED_TRACE(path);
    // Only POST is tried on these routes; a bare JSON string joins the array and the cut-off
    // object.
    support::expect_malformed_bodies_refused("POST", path, {"[1, 2]", "\"text\"", "{\"id\":"}, "{\"id\":1}");
}

// user passes as 'a_1' or 100000 'a's but not empty or with a blank or hyphen; args must be a
// string holding JSON text, so "{}" and "[]" pass while a real object does not; port stops at
// 65535, and 131152 is 2 × 65536 + 80, so a port cut to 16 bits would read as a valid 80 and must
// still be refused. Seven cases are accepted.
TEST_F(Batches, TrackPostAcceptsOnlyValidTracks) {
    const Json::Value base = track("batch_1", "/run", 8080, "{\"a\":1}");
    // A name as long as a body may carry is tested without recursion.
    const std::string long_user = "\"" + std::string(100000, 'a') + "\"";
    // The same long name with one trailing blank must fail, so the check reaches the last
    // character.
    const std::string long_user_with_blank = "\"" + std::string(100000, 'a') + " \"";
    const std::vector<Case> cases = {
        {"user", "\"a_1\"", 200},
        {"user", long_user.c_str(), 200},
        {"user", long_user_with_blank.c_str(), 400},
        {"user", "\"\"", 400},
        {"user", "\"a b\"", 400},
        {"user", "\"a-b\"", 400},
        {"user", "\" a\"", 400},
        {"args", "\"{}\"", 200},
        {"args", "\"[]\"", 200},
        {"args", "\"not json\"", 400},
        {"args", "\"\"", 400},
        {"args", "{}", 400},
        {"port", "65535", 200},
        {"port", "65536", 400},
        {"port", "131152", 400},
        {"port", "-1", 400},
        {"port", "\"80\"", 400},
        {"id", "4294967295", 200},
        {"id", "-1", 400},
        {"id", "", 400},
        {"user", "", 400},
        {"path", "", 400},
        {"port", "", 400},
        {"args", "", 400},
        {"note", "\"not stored\"", 200},
    };
    // long_user and long_user_with_blank live until the test ends, so the c_str() pointers handed
    // to cases stay valid through the call.
    const auto accepted = support::send_cases("POST", "/batches/tracks/json", base, cases);
    expect_malformed_bodies_refused("/batches/tracks/json");

    // A refused track names its payload's header and check line; the writes
    // log neither their statement nor their payload.
    const std::string output = service.standard_output();
    EXPECT_NE(output.find("format/batch/batchtrack.h,44):[CHECK BOOLEAN] FALSE"), std::string::npos);
    EXPECT_EQ(output.find("INFO  INSERT INTO batchtrack"), std::string::npos);
    EXPECT_EQ(output.find("\"user\" : \"batch_1\""), std::string::npos);

    // Each port is stored as sent; the body's id and extra members are not stored.
    auto listing = get("/batches/tracks/json").json();
    ASSERT_EQ(listing.size(), accepted.size());
    for (Json::ArrayIndex i = 0; i < listing.size(); ++i) {
        // Rows come back in posting order with ids 1 to 7, none of them the 4294967295 one case
        // sent.
        EXPECT_EQ(listing[i]["id"].asUInt(), i + 1);
        EXPECT_FALSE(listing[i].isMember("note"));
        const Case& sent = accepted[i];
        // The port case's row must hold 65535 as sent; every other row keeps base's 8080.
        EXPECT_EQ(listing[i]["port"].asInt(), std::string(sent.key) == "port" ? std::stoi(sent.raw) : 8080);
    }
}

// status runs 1 to 7. Each larger refused value would land on an edge or inside the range if cut
// to 16 bits: 65536 to 0, 65537 to 1, 131079 (2 × 65536 + 7) to 7. A log's port, unlike a track's,
// takes the whole 32-bit range; its track_id need not name a track; created_at takes any string.
TEST_F(Batches, LogPostAcceptsOnlyValidLogs) {
    const Json::Value base = log(1, 3, "started");
    const std::vector<Case> cases = {
        {"status", "0", 400},
        {"status", "1", 200},
        {"status", "7", 200},
        {"status", "8", 400},
        {"status", "65537", 400},
        {"status", "65536", 400},
        {"status", "131079", 400},
        {"status", "-1", 400},
        {"status", "\"3\"", 400},
        {"port", "65536", 200},
        {"port", "4294967295", 200},
        {"port", "-1", 400},
        {"track_id", "4242", 200},
        {"track_id", "\"1\"", 400},
        {"created_at", "\"not a date\"", 200},
        {"created_at", "", 400},
        {"path", "", 400},
        {"port", "", 400},
        {"track_id", "", 400},
        {"status", "", 400},
        {"message", "", 400},
        {"message", "5", 400},
        {"note", "\"not stored\"", 200},
    };
    std::vector<int> expected_statuses;
    // A stored status is the case's number when the case set status, otherwise base's 3: here 1,
    // 7, then five 3s.
    for (const auto& c : support::send_cases("POST", "/batches/logs/json", base, cases))
        expected_statuses.push_back(std::string(c.key) != "status" ? 3 : std::stoi(c.raw));
    expect_malformed_bodies_refused("/batches/logs/json");
    // The refused logs name the batchlog header's check in the output.
    EXPECT_NE(service.standard_output().find("format/batch/batchlog.h,49):[CHECK BOOLEAN] FALSE"), std::string::npos);

    // Each status is stored as sent; the log's own created_at is not.
    std::vector<int> statuses;
    for (const auto& row : get("/batches/logs/json").json()) {
        statuses.push_back(row["status"].asInt());
        EXPECT_NE(row["created_at"].asString(), "not a date");
    }
    // Comparing whole vectors also checks the listing comes back in posting order.
    EXPECT_EQ(statuses, expected_statuses);
}

TEST_F(Batches, PostThenListAsJsonAndPages) {
    // Empty tables: JSON null, and pages with their captions and no row.
    for (const char* path : {"/batches/tracks/json", "/batches/logs/json"}) {
        auto reply = get(path);
        // Neither listing needs a year; an empty table answers the JSON null.
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, "null") << path;
    }
    auto empty = get("/batches/logs");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body.find("<tr>"), std::string::npos);
    // An empty log page still writes its captions.
    EXPECT_NE(empty.body.find("<td>created_at</td>"), std::string::npos);

    // args keeps its inner blanks and brackets, so it is stored as the exact text.
    ASSERT_EQ(send("POST", "/batches/tracks/json", track("nightly", "/jobs/nightly", 9001, "{\"k\": [1, 2]}")).status,
              200);
    ASSERT_EQ(send("POST", "/batches/logs/json", log(1, 2, "開始")).status, 200);
    // Track 99 does not exist; the log is still accepted.
    ASSERT_EQ(send("POST", "/batches/logs/json", log(99, 7, "orphan")).status, 200);

    // args stays a string member; keys in the JSON library's order.
    const std::string tracks =
        R"([{"args":"{\"k\": [1, 2]}","id":1,"path":"/jobs/nightly","port":9001,"user":"nightly"}])";
    EXPECT_EQ(get("/batches/tracks/json").body, tracks);
    // The tracks route ignores a year query.
    EXPECT_EQ(get("/batches/tracks/json?year=2024").body, tracks);

    // A log takes its time from the database and its path and port from its
    // track; a log of no track has neither.
    auto logs = get("/batches/logs/json");
    ASSERT_EQ(logs.status, 200);
    // Two created_at members must be seen, each matching a date-time before it is masked as T.
    const std::regex created_at(R"re("created_at":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}")re");
    EXPECT_EQ(support::count(logs.body, "\"created_at\":"), 2u);
    // Track 1's log shows that track's path and port; the orphan, though sent with the same
    // /jobs/nightly and 9001, shows an empty path and 0.
    EXPECT_EQ(std::regex_replace(logs.body, created_at, R"("created_at":"T")"),
              R"([{"created_at":"T","message":"開始","path":"/jobs/nightly","port":9001,"status":2,"track_id":1},)"
              R"({"created_at":"T","message":"orphan","path":"","port":0,"status":7,"track_id":99}])");

    // An unknown query parameter does not affect the tracks page.
    auto tracks_page = get("/batches/tracks?x=1");
    ASSERT_EQ(tracks_page.status, 200);
    EXPECT_EQ(tracks_page.header("content-type").rfind("text/html", 0), 0u);
    EXPECT_NE(tracks_page.body.find("<title>batch tracks</title>"), std::string::npos);
    EXPECT_NE(tracks_page.body.find("value=\"http://localhost:5555/batches/tracks/json\""), std::string::npos);
    for (const char* caption : {"id", "user", "path", "port", "args"})
        EXPECT_NE(tracks_page.body.find(std::string("<td>") + caption + "</td>"), std::string::npos) << caption;
    // The args text is HTML-escaped: its quotes appear as &quot;.
    EXPECT_NE(tracks_page.body.find("<td>{&quot;k&quot;: [1, 2]}</td>"), std::string::npos);
    EXPECT_EQ(support::count(tracks_page.body, "<tr>"), 1u);

    auto logs_page = get("/batches/logs");
    ASSERT_EQ(logs_page.status, 200);
    EXPECT_NE(logs_page.body.find("<H1>batch logs</H1>"), std::string::npos);
    EXPECT_NE(logs_page.body.find("value=\"http://localhost:5555/batches/logs/json\""), std::string::npos);
    for (const char* caption : {"track_id", "created_at", "path", "port", "status", "message"})
        EXPECT_NE(logs_page.body.find(std::string("<td>") + caption + "</td>"), std::string::npos) << caption;
    EXPECT_NE(logs_page.body.find("<td>開始</td>"), std::string::npos);
    EXPECT_NE(logs_page.body.find("<td>orphan</td>"), std::string::npos);
    EXPECT_EQ(support::count(logs_page.body, "<tr>"), 2u);
}

// Failures other than the database's are not answered by the routes
// themselves: the request still gets an empty 500 and the service goes on.
TEST(BatchFailures, AreAnsweredAndTheServiceGoesOn) {
    // This test builds its own Service instead of the initialized fixture, so no table exists yet,
    // and the prepare hook deletes the tracks listing's statement file under the service root.
    support::Service service({.prepare = [](const fs::path& root) {
        fs::remove(root / "share/sql/sqlite3/batch/batches/get_batchtracks.sql");
    }});

    // No tables yet: the database's error.
    for (const char* path : {"/batches/tracks/json", "/batches/logs/json", "/batches/logs"}) {
        auto reply = get(path);
        EXPECT_EQ(reply.status, 500) << path;
        EXPECT_EQ(reply.body, "") << path;
    }
    // A POST meets the same missing table and also answers 500.
    EXPECT_EQ(send("POST", "/batches/logs/json", log(1, 1, "x")).status, 500);
    EXPECT_NE(service.standard_output().find("no such table: batch"), std::string::npos);

    // Once the initializer route answers 200, the log routes work below and only the removed
    // statement still fails.
    ASSERT_EQ(get("/initializers/json").status, 200);
    // A statement missing from the folder.
    for (const char* path : {"/batches/tracks/json", "/batches/tracks"}) {
        auto reply = get(path);
        EXPECT_EQ(reply.status, 500) << path;
        EXPECT_EQ(reply.body, "") << path;
    }
    // The output names the missing statement file.
    EXPECT_NE(service.standard_output().find("get_batchtracks.sql"), std::string::npos);

    // A row whose track_id is no number fails the listing's conversion, not the page.
    support::sql(service.database(), "INSERT INTO batchlog (track_id, status, message) VALUES ('abc', 1, 'bad')");
    // The database accepts the text 'abc' in track_id; the JSON listing, which converts it,
    // answers 500.
    EXPECT_EQ(get("/batches/logs/json").status, 500);
    auto page = get("/batches/logs");
    EXPECT_EQ(page.status, 200);
    // The page prints the stored text as it is.
    EXPECT_NE(page.body.find("<td>abc</td>"), std::string::npos);

    EXPECT_TRUE(service.running());
    // Writing a track needs no listing statement, so it succeeds with the file gone.
    EXPECT_EQ(send("POST", "/batches/tracks/json", track("still_here", "/p", 1, "{}")).status, 200);
    support::sql(service.database(), "DELETE FROM batchlog");
    // With the bad row gone the JSON listing is null again, so the earlier 500 came from that row
    // alone.
    EXPECT_EQ(get("/batches/logs/json").body, "null");
}

}  // namespace
