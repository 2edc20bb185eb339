// The table page of every resource: the rows of its listing under a small
// form that sends JSON to the resource's route and shows the answer.
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/db.h"
#include "framework/utf8.h"
#include "framework/view.h"
#include "utils/constants.h"

namespace {

// Stored text must never run as markup in the service's own origin, and the
// page stays valid UTF-8 whatever bytes the database holds.
void append_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;  // of the run not yet appended
    std::size_t i = 0;
    auto replace = [&](std::string_view with, std::size_t length) {
        out.append(text.data() + start, i - start);
        out.append(with);
        i += length;
        start = i;
    };
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '&': replace("&amp;", 1); continue;
            case '<': replace("&lt;", 1); continue;
            case '>': replace("&gt;", 1); continue;
            case '"': replace("&quot;", 1); continue;
            case '\'': replace("&#39;", 1); continue;
            default: break;
        }
        if (byte < 0x80) {
            ++i;
            continue;
        }
        if (const std::size_t length = framework::utf8_sequence_length(text.substr(i)); length != 0) {
            i += length;
            continue;
        }
        replace(framework::replacement_character, framework::utf8_invalid_length(text.substr(i)));
    }
    out.append(text.data() + start, text.size() - start);
}

std::string escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
    return escaped;
}

// A cell as text: an integer's digits, any other cell's text (NULL: empty).
void append_cell(std::string& out, const framework::db::CellRef& cell) {
    if (cell.is_integer()) {
        out.append(framework::db::Digits(cell.integer()).view());
    } else {
        append_escaped(out, cell.stored_text());
    }
}

// The integrity hash pins the CDN's file: a changed file never runs here.
constexpr const char* jquery =
    "<script type=\"text/javascript\" src=\"https://code.jquery.com/jquery-2.1.0.min.js\""
    " integrity=\"sha256-8oQ1OnzE2X9v4gpRVRMb1DWHoPHJilbur1LP9ykQ9H0=\" crossorigin=\"anonymous\"></script>\n";

constexpr const char* script =
    "<script type=\"text/javascript\">\n"
    "  $(function () {\n"
    "\t\t$(\"#submit\").click(function() {\n"
    "\t\t\t$(\"#response\").html(\"\");\n"
    "\t\t\tlet url = $(\"#url\").val();\n"
    "\t\t\tlet type = $(\"#method\").val();\n"
    "\n"
    "\t\t\tlet param = {};\n"
    "\t\t\t$(\".param-key\").each(function(i, o) {\n"
    "\t\t\t\tlet v = $(\".param-value\").eq(i).val();\n"
    "\t\t\t\tif (v == \"true\") {\n"
    "\t\t\t\t\tparam[$(o).val()] = true;\n"
    "\t\t\t\t} else if (v == \"false\") {\n"
    "\t\t\t\t\tparam[$(o).val()] = false;\n"
    "\t\t\t\t} else if (isNaN(v) || !v) {\n"
    "\t\t\t\t\tparam[$(o).val()] = v;\n"
    "\t\t\t\t} else {\n"
    "\t\t\t\t\tparam[$(o).val()] = Number(v);\n"
    "\t\t\t\t}\n"
    "\t\t\t});\n"
    "\t\t\tparam = JSON.stringify(param);\n"
    "\n"
    "\t\t\t$.ajax({\n"
    "\t\t\t\ttype: type,\n"
    "\t\t\t\turl: url,\n"
    "\t\t\t\tdata: param,\n"
    "\t\t\t\tcontentType: 'application/json',\n"
    "\t\t\t\tdataType: 'json',\n"
    "\t\t\t\tscriptCharset: 'utf-8',\n"
    "\t\t\t\tsuccess: function(data) {\n"
    "\t\t\t\t\tconsole.log(\"success\");\n"
    "\t\t\t\t\tconsole.log(data);\n"
    "\t\t\t\t\t$(\"#response\").text(JSON.stringify(data));\n"
    "\t\t\t\t},\n"
    "\t\t\t\terror: function(data) {\n"
    "\t\t\t\t\tconsole.log(\"error\");\n"
    "\t\t\t\t\tconsole.log(data);\n"
    "\t\t\t\t\t$(\"#response\").text(JSON.stringify(data));\n"
    "\t\t\t\t}\n"
    "\t\t\t});\n"
    "\t\t});\n"
    "\t});\n"
    "</script>\n";

}  // namespace

// View data: "title" and "path" (std::string), "header" (the captions, which
// are the listing's column names) and "rows" (the listing's rows).
class View final : public framework::View {
public:
    std::string render(const framework::ViewData& data) const override {
        const auto title = escape(data.get<std::string>("title"));
        const auto path = escape(data.get<std::string>("path"));
        static const std::list<std::string> no_header;
        static const std::list<framework::db::Row> no_rows;
        const auto* header_found = data.find<std::list<std::string>>("header");
        const auto* rows_found = data.find<std::list<framework::db::Row>>("rows");
        const auto& header = header_found ? *header_found : no_header;
        const auto& rows = rows_found ? *rows_found : no_rows;

        std::list<std::string> captions;
        for (const auto& caption : header) captions.push_back(escape(caption));

        std::string page;
        page.reserve(4096 + rows.size() * header.size() * 32);
        page += "<html>\n";
        page += "<head>\n";
        page += "\t<meta charset=\"UTF-8\">\n";
        page += "\t<title>" + title + "</title>\n";
        page += "</head>\n";
        page += "<body>\n";
        page += "\t<H1>" + title + "</H1>\n";
        page += "\t<div>\n";
        page += "\t\t<p>Url: <input type=\"text\" id=\"url\" name=\"url\" size=\"50\" value=\"";
        page += vek::http_base_url + ":5555" + path;
        page += "\" readonly />\n";
        page += "\t\t<label for=\"method\">Method:</label>\n";
        page += "\t\t<select name=\"method\" id=\"method\">\n";
        page += "\t\t\t<option value=\"post\">POST</option>\n";
        page += "\t\t\t<option value=\"put\">PUT</option>\n";
        page += "\t\t\t<option value=\"delete\">DELETE</option>\n";
        page += "\t\t</select>\n";
        page += "\t\t<div id=\"input-param\">\n";
        page += "\t\t\t";
        for (const auto& caption : captions) {
            page += "\t\t\t<p>\n";
            page += "\t\t\t\t<input type=\"text\" class=\"param-key\" size=\"10\" value=\"" + caption + "\" readonly />\n";
            page += "\t\t\t\t<input type=\"text\" class=\"param-value\" size=\"30\" value=\"\" />\n";
            page += "\t\t\t</p>\n";
            page += "\t\t\t";
        }
        page += "\t\t</div>\n";
        page += "\t\t<p><button id=\"submit\" type=\"button\">submit</button></p>\n";
        page += "\t\t<pre id=\"response\"></pre>\n";
        page += "\t</div>\n";
        page += "\t<table border=\"1\">\n";
        page += "\t\t<thead><th>\n";
        page += "\t\t\t";
        for (const auto& caption : captions) page += "\t\t\t<td>" + caption + "</td>\n\t\t\t";
        page += "\t\t</th></thead>\n";
        page += "\t\t<tbody>\n";
        page += "\t\t\t\t\t\t";
        // The page is the one place that takes cells by column name: the
        // names are looked up once, at the first row, so a caption that
        // names no column fails as the row's lookup by name fails.
        std::vector<std::size_t> columns;
        std::size_t number = 1;
        for (const auto& row : rows) {
            if (number == 1) {
                for (const auto& caption : header) columns.push_back(row.column(caption));
            }
            page += "<tr>\n\t\t\t\t";
            page += "\t\t\t\t<td>";
            page += std::to_string(number++);
            page += "</td>\n";
            page += "\t\t\t\t";
            for (const std::size_t column : columns) {
                page += "\t\t\t\t<td>";
                append_cell(page, row.cell(column));
                page += "</td>\n\t\t\t\t";
            }
            page += "\t\t\t</tr>";
        }
        page += "\t\t</tbody>\n";
        page += "\t</table>\n";
        page += "</body>\n";
        page += jquery;
        page += script;
        page += "</html>\n";
        return page;
    }
};

static framework::ViewRegistration<View> registration{"View"};
