// A plain-text answer for the handlers of the layer's own tests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "framework/http.h"

namespace test_app {

inline std::shared_ptr<framework::Response> text_response(std::string text) {
    auto response = framework::Response::make(200);
    response->set_content_type("text/plain");
    response->set_body(std::move(text));
    return response;
}

}  // namespace test_app
