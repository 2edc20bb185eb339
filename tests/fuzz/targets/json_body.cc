// A request body taken as the service takes it: parsed as a JSON request,
// then built into every payload struct the routes accept, each inside the
// catch the frame puts around it. Whatever else escapes, crashes or leaks
// fails the run. The quick reader of flat bodies and the quick styled writer
// are held to the JSON library's own reader and writer on every input.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <tuple>

#include <json/json.h>

#include "format/batch/batchlog.h"
#include "format/batch/batchtrack.h"
#include "format/tallybrook/account_item.h"
#include "format/tallybrook/financial_statement.h"
#include "format/tallybrook/general_ledger.h"
#include "format/tallybrook/journal.h"
#include "format/tallybrook/journal_closed.h"
#include "format/tallybrook/journal_description.h"
#include "format/tallybrook/renewal.h"
#include "framework/http.h"
#include "framework/utf8.h"
#include "support/json_difference.h"

// The batch program's trigger path, built apart in its batchlink forms.
void build_batch_trigger(const std::string& body);

namespace {

// A struct that also has a row image is rebuilt from the fields it read, as
// a listing reads the stored row back, and that image written out.
template <class Payload>
void read_back(const Payload& payload) {
    if constexpr (requires(typename Payload::Tuple tuple) { Payload(tuple); }) {
        const auto tuple = std::apply(
            [&](const auto&... field) { return typename Payload::Tuple(payload.*(field.member)...); },
            Payload::fields);
        const Payload row(tuple);
        (void)framework::to_compact_json(row.json);
    }
}

// What the frame's body route does before it queues any statement: a build
// whose standard exception is a 400, then the build that is used, logged.
template <class Payload>
void build(const Json::Value& json) {
    try {
        Payload checked(json);
    } catch (const std::exception&) {
        return;
    }
    const Payload payload(json);
    if (framework::to_styled_json(payload.json) != payload.json.toStyledString()) __builtin_trap();
    read_back(payload);
}

// Whatever the quick reader takes, the library's reader reads into the same
// value; whatever the quick writer writes, the library's writer writes.
void check_quick_paths(const std::string& body) {
    Json::Value quick;
    if (framework::detail::read_flat_object(body, quick)) {
        Json::Value reference;
        if (!support::reference_read(body, reference)) __builtin_trap();
        if (!support::json_difference(quick, reference).empty()) __builtin_trap();
    } else if (!quick.isNull()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused check writes its line on standard output; at thousands
    // of inputs a second that only hides libFuzzer's own lines.
    std::cout.setstate(std::ios_base::badbit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    framework::Request request;
    request.set_method(framework::Method::post);
    request.add_header("Content-Type", "application/json; charset=utf-8");
    request.set_body(body);
    if (const auto& json = request.json()) {
        // The check of the body's escapes stands for a walk over every string
        // decoded: a body it lets through holds UTF-8 only.
        if (!framework::strings_are_utf8(*json)) __builtin_trap();
        (void)framework::to_compact_json(*json);
        if (framework::to_styled_json(*json) != json->toStyledString()) __builtin_trap();
        build<vek::format::AccountItem>(*json);
        build<vek::format::JournalDescription>(*json);
        build<vek::format::Journal>(*json);
        build<vek::format::JournalClosed>(*json);
        build<vek::format::GeneralLedger>(*json);
        build<vek::format::FinancialStatement>(*json);
        build<vek::format::Renewal>(*json);
        build<vek::format::Batchtrack>(*json);
        build<vek::format::Batchlog>(*json);
    }

    check_quick_paths(body);
    build_batch_trigger(body);
    return 0;
}
