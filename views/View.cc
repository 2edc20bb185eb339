// The table page of every resource: the rows of its listing under a small
// form that sends JSON to the resource's route and shows the answer.
#include <list>
#include <string>

#include "framework/db.h"
#include "framework/view.h"
#include "utils/constants.h"

namespace {

// Stored text must never run as markup in the service's own origin.
std::string escape(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&#39;"; break;
        default: escaped += c;
        }
    }
    return escaped;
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
        const auto header = data.get<std::list<std::string>>("header");
        const auto rows = data.get<std::list<framework::db::Row>>("rows");

        std::list<std::string> captions;
        for (const auto& caption : header) captions.push_back(escape(caption));

        std::string page;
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
        std::size_t number = 1;
        for (const auto& row : rows) {
            page += "<tr>\n\t\t\t\t";
            page += "\t\t\t\t<td>" + std::to_string(number++) + "</td>\n";
            page += "\t\t\t\t";
            // The page is the one place that takes cells by column name.
            for (const auto& caption : header) {
                page += "\t\t\t\t<td>" + escape(row[caption].as<std::string>()) + "</td>\n\t\t\t\t";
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
