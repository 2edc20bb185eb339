// The service core over HTTP on loopback: start-up, the initializer's table
// pass and its two routes, the table page, and the frame's failure answers.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/service_helpers.h"

namespace {

namespace fs = std::filesystem;
using support::error_has;
using support::http;
using support::output_has;
using support::Service;

// Every request and the port_open check in these tests use this one port.
constexpr unsigned short port = support::service_port;

// The nine tables in the order the initializer pass creates and records them. The tests compare
// both the sqlite_master order and the listing against this exact order, so changing it breaks
// several tests.
const std::vector<std::string> all_tables = {
    "initializer", "batchtrack",     "batchlog",      "account_item",        "journal_description",
    "journal",     "journal_closed", "general_ledger", "financial_statement",
};

// The initializer folder of an installed tree. Tests edit or remove statement files here in
// prepare, before the service reads them.
fs::path initializer_folder(const fs::path& root) { return root / "share/sql/sqlite3/tallybrook/initializer"; }

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The tables of the database, in creation order.
std::vector<std::string> tables_in(const fs::path& database) {
    // Internal tables such as sqlite_sequence are left out, so only the service's own tables are
    // compared against all_tables.
    std::vector<std::string> names;
    // Ordering by rowid gives the order in which sqlite_master gained each table, which is
    // creation order.
    const auto rows = support::query(
        database, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    for (const auto& row : rows) names.push_back(row[0]);
    return names;
}

// Creates the given tables with the shipped create statements.
void create_tables(const fs::path& root, const std::vector<std::string>& tables) {
    // Writes straight into var/tallybrook.db. When this is called from prepare, the service later
    // finds these tables already present.
    for (const auto& table : tables) {
        const fs::path create = initializer_folder(root) / ("create_table_" + table + ".sql");
        support::sql(root / "var/tallybrook.db", read_file(create));
    }
}

// Gives the table_name of each listing row, in listing order. The tests compare these with whole
// vectors, so order matters.
std::vector<std::string> recorded_tables(const Json::Value& listing) {
    std::vector<std::string> names;
    for (const auto& row : listing) names.push_back(row["table_name"].asString());
    return names;
}

TEST(StartUp, MovesIntoItsOwnFolderAndLoadsTheInitializerStatements) {
    Service service;
    const std::string output = service.standard_output();
    const fs::path bin = service.root() / "bin";
    // Compared against the canonical path because the service prints the folder it resolved. A
    // temp folder reached through a link would otherwise not match.
    EXPECT_NE(output.find("カレントディレクトリを以下に変更しました: \"" + fs::canonical(bin).string() + "\"\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Current path: " + fs::canonical(bin).string() + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("SQL FILE LOADING...\n../share/sql/sqlite3/tallybrook/initializer\n"), std::string::npos)
        << output;
    // The loaded statement is echoed in full, followed by an empty line.
    EXPECT_NE(output.find("\"get_sqlite_master.sql\" loading...\n"
                          "LOADED: SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1\n\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("SUCCESS: SQL LOADED\n"), std::string::npos) << output;
    // A normal start writes nothing at all to standard error.
    EXPECT_EQ(service.standard_error(), "");
}

// Runs program from start_in under the name argv0; standard output and
// standard error go to out and err. Returns the exit status.
int run_as(const fs::path& program, const std::string& argv0, const fs::path& start_in, const fs::path& out,
           const fs::path& err) {
    // The child sets up its own files and folder and then replaces itself. The parent only waits.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Exit codes 126 (setup failed) and 127 (exec failed) differ from each other and from the
        // status 1 the caller expects, so a broken setup fails the test instead of passing it.
        if (out_fd < 0 || err_fd < 0 || ::chdir(start_in.c_str()) != 0) ::_exit(126);
        ::dup2(out_fd, STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        // The name passed as argv[0] is independent of the path executed. execv always runs the
        // same binary, while the program sees whichever name the case gives.
        char* const argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(127);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    // A child killed by a signal counts as -1, which never matches an expected exit status.
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The service is run again by hand, from different folders and under different names. Every case
// must still print the bin folder, which shows that it resolves its own location.
TEST(StartUp, BothLinesShowTheFolderItMovedIntoHoweverItWasNamed) {
    // Without database clients the program ends right after its start-up lines.
    Service service({.prepare =
                         [](const fs::path& root) {
                             // An empty db_clients list lets the service print its start-up lines
                             // and then end, here with status 1.
                             std::ofstream(root / "share/config/tallybrook/config.json") << R"({"db_clients": []})";
                         },
                     .wait_for_port = false});
    // wait gives -1 when the process is still running after the timeout.
    ASSERT_NE(service.wait(std::chrono::seconds(10)), -1);
    // Made canonical because the service prints its folder resolved.
    const fs::path root = fs::canonical(service.root());
    const struct {
        const char* start_in;
        const char* argv0;
    } cases[] = {
        {".", "./bin/TallybrookService"},
        {"bin", "./TallybrookService"},
        {"var", "../bin/TallybrookService"},
        {"var", "TallybrookService"},          // a bare name was found through PATH
        {"var", "missing/TallybrookService"},  // a path with no configuration beside it
    };
    // In the last case, argv[0] names a path that does not exist relative to var, yet the expected
    // folder is still bin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0);
        const fs::path start_in = root / c.start_in;
        EXPECT_EQ(run_as(root / "bin/TallybrookService", c.argv0, start_in, root / "out.txt", root / "err.txt"), 1);
        const std::string output = read_file(root / "out.txt");
        const std::string folder = (root / "bin").string();
        EXPECT_TRUE(output.starts_with("カレントディレクトリを以下に変更しました: \"" + folder + "\"\nCurrent path: " +
                                       folder + "\n"))
            << output;
        // The exit status 1 must come without any error line on standard error.
        EXPECT_EQ(read_file(root / "err.txt").find("エラー: "), std::string::npos);
    }
}

// Found through PATH, or through a link in a folder of its own (as in
// /usr/local/bin), the service still runs in the folder it was installed in.
TEST(StartUp, ServesFromItsOwnFolderWhenFoundThroughPathOrALink) {
    // Started and stopped once so that a complete installed tree exists. A clean stop must return
    // 0.
    Service installed;
    ASSERT_EQ(installed.stop(), 0);
    const fs::path root = fs::canonical(installed.root());
    const fs::path bin = root / "bin";

    // mkdtemp rewrites the XXXXXX in place, which is why the writable buffer of pattern is passed.
    std::string pattern = (fs::temp_directory_path() / "links-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Made canonical so the link's path and the printed folder compare on resolved paths.
    const fs::path links = fs::canonical(pattern);
    // The link sits in a folder that holds no configuration or share tree of its own.
    fs::create_symlink(bin / "TallybrookService", links / "TallybrookService");

    const struct {
        const char* how;
        // The value that replaces PATH in the child's environment.
        fs::path path;  // PATH
        std::string argv0;
    } cases[] = {
        {"a bare name on a PATH that holds its folder", bin, "TallybrookService"},
        {"a link by its path", "/usr/bin", (links / "TallybrookService").string()},
        {"a link on PATH", links, "TallybrookService"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The environment as it is, with PATH replaced; built before fork.
        std::vector<std::string> variables;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            if (!std::string_view(*variable).starts_with("PATH=")) variables.emplace_back(*variable);
        }
        variables.push_back("PATH=" + c.path.string());
        std::vector<char*> environment;
        for (auto& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        const std::string out = (links / "out.txt").string();
        const std::string err = (links / "err.txt").string();

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out_fd < 0 || err_fd < 0 || ::chdir(links.c_str()) != 0) ::_exit(126);
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            // execvp searches the PATH of the current environ, so replacing environ decides where
            // a bare name is found.
            environ = environment.data();
            char* const argv[] = {const_cast<char*>(c.argv0.c_str()), nullptr};
            ::execvp(argv[0], argv);
            ::_exit(127);
        }
        int raw = 0;
        bool ended = false;
        const bool listening = support::eventually(
            [&] {
                // The flag is sticky: once waitpid has reaped the child, it is not waited on
                // again.
                ended = ended || ::waitpid(pid, &raw, WNOHANG) == pid;
                return ended || support::port_open(port);
            },
            std::chrono::seconds(10)) && !ended;
        EXPECT_TRUE(listening) << read_file(err);
        // The request also creates the tables in the database the child uses.
        if (listening) EXPECT_EQ(support::get("/initializers/json").status, 200);
        // Only a child that is still running is stopped. It must answer SIGTERM with a clean exit
        // status of 0.
        if (!ended) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, &raw, 0);
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
        }
        const std::string output = read_file(out);
        EXPECT_TRUE(output.starts_with("カレントディレクトリを以下に変更しました: \"" + bin.string() + "\"\nCurrent path: " +
                                       bin.string() + "\n"))
            << output;
        // Its database is the one of its own tree.
        EXPECT_EQ(tables_in(root / "var/tallybrook.db").size(), all_tables.size());
    }
    // Not reached when an ASSERT above fails, so the links folder is then left behind.
    fs::remove_all(links);
}

TEST(StartUp, RefusesToStartWithoutWhatItNeeds) {
    // Returns a prepare function that writes a configuration whose db_clients array holds exactly
    // the given entries.
    const auto config_with = [](const std::string& clients) {
        return [clients](const fs::path& root) {
            std::ofstream(root / "share/config/tallybrook/config.json") << R"({"db_clients": [)" << clients << "]}";
        };
    };
    // Both entries point at the same file. Only the names matter to these cases.
    const std::string tallybrook = R"({"name": "tallybrook", "rdbms": "sqlite3", "filename": "../var/t.db"})";
    const std::string batch = R"({"name": "batch", "rdbms": "sqlite3", "filename": "../var/t.db"})";
    const struct {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string standard_error;
    } cases[] = {
        {"no batch client", config_with(tallybrook), "defines no database client \"batch\""},
        {"no tallybrook client", config_with(batch), "defines no database client \"tallybrook\""},
        {"configuration not JSON",
         [](const fs::path& root) { std::ofstream(root / "share/config/tallybrook/config.json") << "{"; }, "config.json"},
        {"no initializer folder", [](const fs::path& root) { fs::remove_all(initializer_folder(root)); },
         "[SQL LOAD ERROR] FOLDER NOT EXIST -> /sqlite3/tallybrook/initializer"},
    };
    // Each case must end with a nonzero status within the timeout, and its standard error must
    // contain the case's text.
    for (const auto& c : cases) {
        Service service({.prepare = c.prepare, .wait_for_port = false});
        const int status = service.wait(std::chrono::seconds(10));
        EXPECT_NE(status, 0) << c.name;
        EXPECT_NE(status, -1) << c.name << ": still running";
        EXPECT_NE(service.standard_error().find(c.standard_error), std::string::npos)
            << c.name << ": " << service.standard_error();
    }
}

// On a fresh database the first listing holds exactly the nine tables, with ids 1 to 9 and a
// date-time each.
TEST(Initializer, FreshDatabaseGetsNineTablesRecordedInOrderOnce) {
    Service service;
    const auto first = http(port, "GET", "/initializers/json");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.header("content-type"), "application/json");
    const Json::Value listing = first.json();
    EXPECT_EQ(recorded_tables(listing), all_tables);
    for (Json::ArrayIndex i = 0; i < listing.size(); ++i) {
        // ids run from 1 in listing order, for example the fifth row has id 5.
        EXPECT_EQ(listing[i]["id"].asUInt(), i + 1);
        EXPECT_TRUE(support::is_datetime(listing[i]["created_at"].asString())) << listing[i];
    }
    EXPECT_EQ(tables_in(service.database()), all_tables);

    // An identical body, timestamps included, shows that the second pass created and recorded
    // nothing new.
    const auto second = http(port, "GET", "/initializers/json");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, first.body);

    const auto page = http(port, "GET", "/initializers");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u) << page.header("content-type");
    // The page has a cell holding 9, the id of the last recorded table.
    EXPECT_NE(page.body.find("<td>9</td>"), std::string::npos);
}

// The page route triggers the same pass on its own, without the JSON route being called first.
TEST(Initializer, PageRouteRunsTheSamePassOnAFreshDatabase) {
    Service service;
    const auto page = http(port, "GET", "/initializers");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(tables_in(service.database()), all_tables);
    EXPECT_EQ(recorded_tables(http(port, "GET", "/initializers/json").json()), all_tables);
}

// The two tables are created with placeholder columns. The pass must leave them alone, so the
// listing holds the other seven, in the usual order.
TEST(Initializer, ExistingTablesAreSkippedAndNotRecorded) {
    Service service({.prepare = [](const fs::path& root) {
        support::sql(root / "var/tallybrook.db", "CREATE TABLE account_item (anything); CREATE TABLE journal (anything)");
    }});
    const auto reply = http(port, "GET", "/initializers/json");
    ASSERT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> expected = all_tables;
    std::erase(expected, "account_item");
    std::erase(expected, "journal");
    EXPECT_EQ(recorded_tables(reply.json()), expected);
}

TEST(Initializer, EmptyRecordTableIsAFatalErrorUnlessTheRunCreatesSomething) {
    {
        // All nine tables already exist, so nothing is created and the initializer table stays
        // empty. Both routes then answer 500 with no body, and a fatal line goes to standard
        // output.
        Service service({.prepare = [](const fs::path& root) { create_tables(root, all_tables); }});
        for (const char* route : {"/initializers/json", "/initializers"}) {
            const auto reply = http(port, "GET", route);
            EXPECT_EQ(reply.status, 500) << route;
            EXPECT_EQ(reply.body, "") << route;
        }
        EXPECT_TRUE(output_has(service, "[FATAL ERROR]: initializerテーブルにレコードがありません。"))
            << service.standard_output();
    }
    {
        // Only journal is missing, so the run creates and records just that one table, and the
        // listing is not empty.
        Service service({.prepare = [](const fs::path& root) {
            std::vector<std::string> tables = all_tables;
            std::erase(tables, "journal");
            create_tables(root, tables);
        }});
        const auto reply = http(port, "GET", "/initializers/json");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(recorded_tables(reply.json()), std::vector<std::string>{"journal"});
    }
}

// Eight requests start passes on the same fresh database at once. Each must get 200, and each
// table must be recorded exactly once, in order.
TEST(Initializer, OverlappingPassesRecordEachTableOnce) {
    Service service;
    std::vector<int> statuses(8);
    std::vector<std::thread> clients;
    for (auto& status : statuses) {
        clients.emplace_back([&status] { status = http(port, "GET", "/initializers/json").status; });
    }
    for (auto& client : clients) client.join();
    for (const int status : statuses) EXPECT_EQ(status, 200);
    EXPECT_EQ(recorded_tables(http(port, "GET", "/initializers/json").json()), all_tables);
}

// A statement file changed in the installed tree, and what the routes answer.
TEST(Initializer, BrokenStatementsAnswerAnEmpty500AndTheServiceGoesOn) {
    // Each case changes one statement file in the installed tree, then checks the answer, the log
    // texts and the tables afterwards.
    const struct {
        const char* name;
        const char* file;
        const char* text;  // nullptr: the file is removed
        const char* route;
        int status;
        std::string output;  // on standard output
        std::string error;   // on standard error
        // The tables in the database once the request has been answered.
        std::vector<std::string> tables;  // afterwards
    } cases[] = {
        {"listing with fewer columns", "get_initializers.sql", "SELECT id, table_name FROM initializer",
         "/initializers/json", 500, "", "", all_tables},
        {"caption that is no column", "get_initializers.sql",
         "SELECT id, table_name AS name, created_at FROM initializer", "/initializers", 500,
         "there is no column named table_name", "", all_tables},
        {"same listing read by position", "get_initializers.sql",
         "SELECT id, table_name AS name, created_at FROM initializer", "/initializers/json", 200, "", "", all_tables},
        {"id that is no number", "get_initializers.sql", "SELECT 'abc', table_name, created_at FROM initializer",
         "/initializers/json", 500, "", "stoul", all_tables},
        {"same listing shown as text", "get_initializers.sql",
         "SELECT 'abc' AS id, table_name, created_at FROM initializer", "/initializers", 200, "", "", all_tables},
        {"record statement missing", "insert_initializer.sql", nullptr, "/initializers/json", 500,
         "SQL FILE NOT FOUND: insert_initializer.sql", "SQL FILE NOT EXIST: insert_initializer.sql", {}},
        {"create statement fails", "create_table_batchlog.sql", "CREATE TABLE batchlog (", "/initializers/json", 500,
         "incomplete input", "", {"initializer", "batchtrack"}},
    };
    for (const auto& c : cases) {
        // Captures c by reference. The lambda runs during construction, while c is still alive.
        Service service({.prepare = [&c](const fs::path& root) {
            const fs::path file = initializer_folder(root) / c.file;
            if (c.text == nullptr) {
                fs::remove(file);
            } else {
                // A newline follows the replacement statement.
                std::ofstream(file) << c.text << "\n";
            }
        }});
        // In these cases the JSON route reads the listing's columns by position and turns id into
        // a number (stoul), while the page looks columns up by name and shows values as text. That
        // is why the same statement fails on one route and succeeds on the other.
        const auto reply = http(port, "GET", c.route);
        EXPECT_EQ(reply.status, c.status) << c.name;
        if (c.status != 200) {
            // A failure answer carries no body at all.
            EXPECT_EQ(reply.body, "") << c.name;
        }
        if (!c.output.empty()) {
            EXPECT_TRUE(output_has(service, c.output)) << c.name << "\n" << service.standard_output();
        }
        if (!c.error.empty()) {
            EXPECT_TRUE(error_has(service, c.error)) << c.name << "\n" << service.standard_error();
        }
        // If create_table_batchlog fails, the tables created before it remain and none after it
        // exist. If insert_initializer.sql is missing, no table is created at all.
        EXPECT_EQ(tables_in(service.database()), c.tables) << c.name;
        // A failing pass leaves the service running. The second request gives the same status, so
        // nothing recorded by the first attempt changes the outcome.
        EXPECT_TRUE(service.running()) << c.name;
        EXPECT_EQ(http(port, "GET", c.route).status, c.status) << c.name << ": second request";
    }
}

// A tab-indented text as the page writes it.
std::string tabs(int count) { return std::string(count, '\t'); }

// The page is compared character for character up to its script, including its uneven indentation,
// so any change to the markup breaks this test.
TEST(TablePage, ShowsRowsNumberedFromOneWithEveryValueEscaped) {
    Service service({.prepare = [](const fs::path& root) {
        create_tables(root, all_tables);
        // The second row's table_name contains <, >, ", & and a quote. In SQL, '' stands for one
        // single quote.
        support::sql(root / "var/tallybrook.db",
                 "INSERT INTO initializer (id, table_name, created_at) VALUES "
                 "(1, 'initializer', '2024-01-02 03:04:05'), "
                 "(2, '<b>\"x\" & ''y''</b>', '2024-01-02 03:04:06')");
    }});
    const auto page = http(port, "GET", "/initializers");
    ASSERT_EQ(page.status, 200);

    // The page starts each following block after three tabs, which is why tabs(3) also ends each
    // piece appended below.
    std::string expected = "<html>\n<head>\n\t<meta charset=\"UTF-8\">\n\t<title>initializers</title>\n</head>\n<body>\n"
                           "\t<H1>initializers</H1>\n\t<div>\n"
                           "\t\t<p>Url: <input type=\"text\" id=\"url\" name=\"url\" size=\"50\" "
                           "value=\"http://localhost:5555/initializers/json\" readonly />\n"
                           "\t\t<label for=\"method\">Method:</label>\n"
                           "\t\t<select name=\"method\" id=\"method\">\n"
                           "\t\t\t<option value=\"post\">POST</option>\n"
                           "\t\t\t<option value=\"put\">PUT</option>\n"
                           "\t\t\t<option value=\"delete\">DELETE</option>\n"
                           "\t\t</select>\n"
                           "\t\t<div id=\"input-param\">\n" + tabs(3);
    // The captions are the listing's column names. Each one appears once as a form field and once
    // as a table heading.
    const std::vector<std::string> captions = {"id", "table_name", "created_at"};
    for (const auto& caption : captions) {
        expected += tabs(3) + "<p>\n" + tabs(4) + "<input type=\"text\" class=\"param-key\" size=\"10\" value=\"" +
                    caption + "\" readonly />\n" + tabs(4) +
                    "<input type=\"text\" class=\"param-value\" size=\"30\" value=\"\" />\n" + tabs(3) + "</p>\n" +
                    tabs(3);
    }
    expected += "\t\t</div>\n\t\t<p><button id=\"submit\" type=\"button\">submit</button></p>\n"
                "\t\t<pre id=\"response\"></pre>\n\t</div>\n"
                "\t<table border=\"1\">\n\t\t<thead><th>\n" + tabs(3);
    for (const auto& caption : captions) expected += tabs(3) + "<td>" + caption + "</td>\n" + tabs(3);
    expected += "\t\t</th></thead>\n\t\t<tbody>\n" + tabs(6);
    // Each row starts with a row number counted from 1, followed by the stored values. Here the
    // row numbers happen to equal the ids.
    const std::vector<std::vector<std::string>> rows = {
        {"1", "1", "initializer", "2024-01-02 03:04:05"},
        {"2", "2", "&lt;b&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/b&gt;", "2024-01-02 03:04:06"},
    };
    for (const auto& row : rows) {
        expected += "<tr>\n" + tabs(4) + tabs(4) + "<td>" + row[0] + "</td>\n" + tabs(4);
        for (std::size_t i = 1; i < row.size(); ++i) expected += tabs(4) + "<td>" + row[i] + "</td>\n" + tabs(4);
        expected += tabs(3) + "</tr>";
    }
    expected += "\t\t</tbody>\n\t</table>\n</body>\n"
                "<script type=\"text/javascript\" src=\"https://code.jquery.com/jquery-2.1.0.min.js\" "
                "integrity=\"sha256-8oQ1OnzE2X9v4gpRVRMb1DWHoPHJilbur1LP9ykQ9H0=\" crossorigin=\"anonymous\"></script>\n"
                "<script type=\"text/javascript\">\n  $(function () {\n";
    // Only the prefix up to the start of the script is compared exactly. The rest is checked piece
    // by piece below.
    ASSERT_GE(page.body.size(), expected.size());
    EXPECT_EQ(page.body.substr(0, expected.size()), expected);

    // The answer is written as text, never parsed as markup.
    const std::string script = page.body.substr(expected.size());
    // The response area is cleared with html and an empty string, which inserts no data.
    EXPECT_NE(script.find("\t\t\t$(\"#response\").html(\"\");\n"), std::string::npos);
    EXPECT_EQ(script.find(".html(JSON"), std::string::npos);
    const std::string written = "\t\t\t\t\t$(\"#response\").text(JSON.stringify(data));\n";
    // Different first and last positions mean the line occurs at least twice.
    EXPECT_NE(script.find(written), script.rfind(written));
    EXPECT_TRUE(script.ends_with("\t\t});\n\t});\n</script>\n</html>\n")) << script;

    // JSON carries the stored text as it is.
    EXPECT_EQ(http(port, "GET", "/initializers/json").json()[1]["table_name"], "<b>\"x\" & 'y'</b>");
}

// These drive the account items' routes: the frame answers for every
// controller alike.
using Frame = support::InitializedService;

// Each listed request lacks what the route needs: a year query, a body, a JSON content type, valid
// JSON, a JSON object, or any fields in that object. Only the request with an empty year value
// gets through.
TEST_F(Frame, RefusesMissingQueriesAndBodiesWithAnEmpty400) {
    // The JSON route only accepts a body sent with this content type.
    const support::Headers json = {{"Content-Type", "application/json"}};
    const support::Headers text = {{"Content-Type", "text/plain"}};
    const struct {
        const char* method;
        const char* target;
        std::string body;
        support::Headers headers;
        int status;
    } cases[] = {
        {"GET", "/account_items/json", "", {}, 400},
        {"GET", "/account_items", "", {}, 400},
        {"GET", "/account_items/json?year=", "", {}, 200},  // empty counts as present
        {"POST", "/account_items/json", "", {}, 400},
        {"POST", "/account_items/json", "{}", text, 400},
        {"POST", "/account_items/json", "{", json, 400},
        {"POST", "/account_items/json", "[1]", json, 400},
        {"POST", "/account_items/json", "{}", json, 400},
    };
    for (const auto& c : cases) {
        const auto reply = http(port, c.method, c.target, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
        if (c.status == 400) {
            EXPECT_EQ(reply.body, "") << c.method << " " << c.target << " " << c.body;
        }
    }
    // A refused check is logged on standard output.
    EXPECT_TRUE(output_has(service, "[CHECK BOOLEAN] FALSE"));
}

// With no matching rows, the page still shows the form fields, and the table body holds only its
// indentation.
TEST(TablePage, EmptyListingShowsTheFormAndAnEmptyTableBody) {
    Service service;
    // The initializer pass runs first, so the account item table exists before it is listed.
    ASSERT_EQ(http(port, "GET", "/initializers/json").status, 200);
    const auto page = http(port, "GET", "/account_items?year=1900");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("\t\t<tbody>\n" + tabs(6) + "\t\t</tbody>\n"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("class=\"param-key\""), std::string::npos);
    // No row markup appears at all when the listing is empty.
    EXPECT_EQ(page.body.find("<tr>"), std::string::npos);
}

}  // namespace
