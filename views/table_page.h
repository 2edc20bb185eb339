// The table page of every resource: the rows of its listing under a small
// form that sends JSON to the resource's route and shows the answer.
//
// Two writers of the same bytes: reference() appends the page piece by piece
// as it reads; quick() writes it straight into one buffer, the constant text
// between two values as one piece, and checks the common UTF-8 sequences
// itself. View renders with quick(); a differential test holds the two
// together.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "framework/db.h"
#include "framework/utf8.h"
#include "framework/view.h"
#include "utils/constants.h"

namespace vek::table_page {

// View data: "title" and "path" (std::string), "header" (the captions, which
// are the listing's column names) and "rows" (the listing's rows).
using Header = std::list<std::string>;
using Rows = std::list<framework::db::Row>;

// Stored text must never run as markup in the service's own origin, and the
// page stays valid UTF-8 whatever bytes the database holds.
inline void append_escaped(std::string& out, std::string_view text) {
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

inline std::string escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    append_escaped(escaped, text);
    return escaped;
}

// A cell as text: an integer's digits, any other cell's text (NULL: empty).
inline void append_cell(std::string& out, const framework::db::CellRef& cell) {
    if (cell.is_integer()) {
        out.append(framework::db::Digits(cell.integer()).view());
    } else {
        append_escaped(out, cell.stored_text());
    }
}

// The integrity hash pins the CDN's file: a changed file never runs here.
inline constexpr char jquery[] =
    "<script type=\"text/javascript\" src=\"https://code.jquery.com/jquery-2.1.0.min.js\""
    " integrity=\"sha256-8oQ1OnzE2X9v4gpRVRMb1DWHoPHJilbur1LP9ykQ9H0=\" crossorigin=\"anonymous\"></script>\n";

inline constexpr char script[] =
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

// The page appended piece by piece, in the order a reader reads it.
inline std::string reference(const framework::ViewData& data) {
    const auto title = escape(data.get<std::string>("title"));
    const auto path = escape(data.get<std::string>("path"));
    static const Header no_header;
    static const Rows no_rows;
    const auto* header_found = data.find<Header>("header");
    const auto* rows_found = data.find<Rows>("rows");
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

namespace quick_text {

// The constant text between two values of the page, each run joined into
// one piece. A row is opening, its number, then per column separator and
// cell, then closing: with no column the number's "</td>" meets the closing
// as it does the last cell's.
inline constexpr char opening[] = "<html>\n<head>\n\t<meta charset=\"UTF-8\">\n\t<title>";
inline constexpr char after_title[] = "</title>\n</head>\n<body>\n\t<H1>";
inline constexpr char after_heading[] =
    "</H1>\n\t<div>\n\t\t<p>Url: <input type=\"text\" id=\"url\" name=\"url\" size=\"50\" value=\"";
inline constexpr char port[] = ":5555";
inline constexpr char after_path[] =
    "\" readonly />\n"
    "\t\t<label for=\"method\">Method:</label>\n"
    "\t\t<select name=\"method\" id=\"method\">\n"
    "\t\t\t<option value=\"post\">POST</option>\n"
    "\t\t\t<option value=\"put\">PUT</option>\n"
    "\t\t\t<option value=\"delete\">DELETE</option>\n"
    "\t\t</select>\n"
    "\t\t<div id=\"input-param\">\n"
    "\t\t\t";
inline constexpr char before_key[] = "\t\t\t<p>\n\t\t\t\t<input type=\"text\" class=\"param-key\" size=\"10\" value=\"";
inline constexpr char after_key[] =
    "\" readonly />\n"
    "\t\t\t\t<input type=\"text\" class=\"param-value\" size=\"30\" value=\"\" />\n"
    "\t\t\t</p>\n"
    "\t\t\t";
inline constexpr char after_form[] =
    "\t\t</div>\n"
    "\t\t<p><button id=\"submit\" type=\"button\">submit</button></p>\n"
    "\t\t<pre id=\"response\"></pre>\n"
    "\t</div>\n"
    "\t<table border=\"1\">\n"
    "\t\t<thead><th>\n"
    "\t\t\t";
inline constexpr char before_caption[] = "\t\t\t<td>";
inline constexpr char after_caption[] = "</td>\n\t\t\t";
inline constexpr char after_head[] = "\t\t</th></thead>\n\t\t<tbody>\n\t\t\t\t\t\t";
inline constexpr char row_opening[] = "<tr>\n\t\t\t\t\t\t\t\t<td>";
inline constexpr char cell_separator[] = "</td>\n\t\t\t\t\t\t\t\t<td>";
inline constexpr char row_closing[] = "</td>\n\t\t\t\t\t\t\t</tr>";
inline constexpr char after_body[] = "\t\t</tbody>\n\t</table>\n</body>\n";
inline constexpr char closing[] = "</html>\n";

// Everything after the last row. Copied by length read at run time: a copy
// of a kilobyte whose length the compiler knows becomes a slow string move.
inline const std::string& tail() {
    static const std::string text = std::string(after_body) + jquery + script + closing;
    return text;
}

// What an escaped text may grow to: "&quot;" stands for one byte, and a
// replacement character (3 bytes) for at least one.
inline constexpr std::size_t escaped_growth = 6;
inline constexpr std::size_t digits_room = 20;  // of any 64-bit integer

// How a byte starts in the escaped text: as it is, as an entity, as the lead
// of a two- or three-byte sequence that any continuation bytes complete (the
// sequences of most scripts), or as anything else, which the layer's full
// UTF-8 check reads.
enum Kind : unsigned char { plain, entity, lead_of_two, lead_of_three, other };
inline constexpr std::array<Kind, 256> kinds = [] {
    std::array<Kind, 256> table{};
    for (std::size_t byte = 0x80; byte < 256; ++byte) table[byte] = other;
    for (std::size_t byte = 0xC2; byte <= 0xDF; ++byte) table[byte] = lead_of_two;
    for (std::size_t byte = 0xE1; byte <= 0xEF; ++byte) table[byte] = lead_of_three;
    table[0xED] = other;  // its continuations exclude the surrogates
    for (const unsigned char byte : {'&', '<', '>', '"', '\''}) table[byte] = entity;
    return table;
}();

// The page's text, written at a cursor into room asked for beforehand.
class Writer {
public:
    explicit Writer(std::size_t estimate) { text_.resize(estimate); }

    // A cursor with at least size bytes before the end of the buffer;
    // what is written there counts once the cursor is handed to done().
    char* room(std::size_t size) {
        if (text_.size() - used_ < size) text_.resize(std::max(2 * text_.size(), used_ + size));
        return text_.data() + used_;
    }
    void done(char* cursor) { used_ = static_cast<std::size_t>(cursor - text_.data()); }

    std::string take() && {
        text_.resize(used_);
        return std::move(text_);
    }

private:
    std::string text_;
    std::size_t used_ = 0;
};

// Copies a constant piece, its length known here.
template <std::size_t N>
char* put(char* out, const char (&piece)[N]) {
    std::memcpy(out, piece, N - 1);
    return out + N - 1;
}
inline char* put(char* out, std::string_view text) {
    if (text.empty()) return out;  // an empty view may hold no pointer at all
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Writes text escaped as append_escaped() does; needs room for
// escaped_growth bytes per byte of text.
inline char* put_escaped(char* out, std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    auto continues = [&](std::size_t at) { return at < text.size() && (bytes[at] & 0xC0) == 0x80; };
    std::size_t start = 0;  // of the run not yet written
    std::size_t i = 0;
    auto replace = [&](std::string_view with, std::size_t length) {
        out = put(out, text.substr(start, i - start));
        out = put(out, with);
        i += length;
        start = i;
    };
    for (;;) {
        while (i < text.size() && kinds[bytes[i]] == plain) ++i;
        if (i == text.size()) break;
        const Kind kind = kinds[bytes[i]];
        if (kind == lead_of_three && continues(i + 1) && continues(i + 2)) {
            i += 3;
            continue;
        }
        if (kind == lead_of_two && continues(i + 1)) {
            i += 2;
            continue;
        }
        if (kind == entity) {
            switch (bytes[i]) {
                case '&': replace("&amp;", 1); continue;
                case '<': replace("&lt;", 1); continue;
                case '>': replace("&gt;", 1); continue;
                case '"': replace("&quot;", 1); continue;
                default: replace("&#39;", 1); continue;
            }
        }
        if (const std::size_t length = framework::utf8_sequence_length(text.substr(i)); length != 0) {
            i += length;
            continue;
        }
        replace(framework::replacement_character, framework::utf8_invalid_length(text.substr(i)));
    }
    return put(out, text.substr(start));
}

template <std::size_t N>
void write(Writer& page, const char (&piece)[N]) {
    page.done(put(page.room(N), piece));
}
inline void write_escaped(Writer& page, std::string_view text) {
    page.done(put_escaped(page.room(text.size() * escaped_growth), text));
}

// The columns of the captions, in caption order; most pages have a few.
class Columns {
public:
    void push_back(std::size_t column) {
        if (size_ < few_.size()) {
            few_[size_++] = column;
        } else {
            if (many_.empty()) many_.assign(few_.begin(), few_.end());
            many_.push_back(column);
            ++size_;
        }
    }
    const std::size_t* begin() const { return many_.empty() ? few_.data() : many_.data(); }
    const std::size_t* end() const { return begin() + size_; }

private:
    std::array<std::size_t, 16> few_;
    std::vector<std::size_t> many_;
    std::size_t size_ = 0;
};

}  // namespace quick_text

// The same page as reference(), written straight into one buffer: the
// constant pieces copied with their lengths known, the captions escaped in
// place, the cells' digits and text written without a string of their own.
inline std::string quick(const framework::ViewData& data) {
    using namespace quick_text;
    static const std::string no_text;
    static const Header no_header;
    static const Rows no_rows;
    // Read in the order reference() reads, so that wrong types log alike.
    const auto* title_found = data.find<std::string>("title");
    const auto* path_found = data.find<std::string>("path");
    const auto* header_found = data.find<Header>("header");
    const auto* rows_found = data.find<Rows>("rows");
    const std::string& title = title_found ? *title_found : no_text;
    const std::string& path = path_found ? *path_found : no_text;
    const Header& header = header_found ? *header_found : no_header;
    const Rows& rows = rows_found ? *rows_found : no_rows;

    // The fixed text and a few bytes per cell: a page of longer cells grows.
    std::size_t estimate = sizeof opening + sizeof after_title + sizeof after_heading + sizeof port +
                           sizeof after_path + sizeof after_form + sizeof after_head + tail().size() +
                           vek::http_base_url.size() + 2 * title.size() + path.size();
    for (const auto& caption : header) {
        estimate += sizeof before_key + sizeof after_key + sizeof before_caption + sizeof after_caption +
                    2 * caption.size();
    }
    estimate += rows.size() * (sizeof row_opening + 4 + sizeof row_closing);
    estimate += rows.size() * header.size() * (sizeof cell_separator + 12);
    Writer page(estimate);

    write(page, opening);
    write_escaped(page, title);
    write(page, after_title);
    write_escaped(page, title);
    write(page, after_heading);
    char* out = page.room(vek::http_base_url.size() + sizeof port);
    out = put(out, vek::http_base_url);
    page.done(put(out, port));
    write_escaped(page, path);
    write(page, after_path);
    for (const auto& caption : header) {
        write(page, before_key);
        write_escaped(page, caption);
        write(page, after_key);
    }
    write(page, after_form);
    for (const auto& caption : header) {
        write(page, before_caption);
        write_escaped(page, caption);
        write(page, after_caption);
    }
    write(page, after_head);

    // Columns by name at the first row, as reference() takes them.
    Columns columns;
    std::size_t number = 1;
    for (const auto& row : rows) {
        if (number == 1) {
            for (const auto& caption : header) columns.push_back(row.column(caption));
        }
        out = page.room(sizeof row_opening + digits_room);
        out = put(out, row_opening);
        out = std::to_chars(out, out + digits_room, number++).ptr;
        page.done(out);
        for (const std::size_t column : columns) {
            const auto cell = row.cell(column);
            if (cell.is_integer()) {
                // The digits of db::Digits, which std::to_chars writes.
                out = page.room(sizeof cell_separator + digits_room);
                out = put(out, cell_separator);
                out = std::to_chars(out, out + digits_room, cell.integer()).ptr;
            } else {
                const std::string_view text = cell.stored_text();
                out = page.room(sizeof cell_separator + text.size() * escaped_growth);
                out = put(out, cell_separator);
                out = put_escaped(out, text);
            }
            page.done(out);
        }
        write(page, row_closing);
    }
    page.done(put(page.room(tail().size()), tail()));
    return std::move(page).take();
}

}  // namespace vek::table_page
