// The payload pattern shared by every vek::format struct: a row tuple, one
// member per JSON key, and the JSON image. A struct lists its fields once, in
// column order:
//   static constexpr auto fields = std::tuple{
//       vek::format::field("id", &AccountItem::id), ...};
// and these helpers build it from a row tuple or from a request's JSON.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <type_traits>
#include <tuple>
#include <utility>

#include <json/value.h>

#include "utils/check.h"

namespace vek::format {

template <class S, class T>
struct Field {
    const char* key;
    T S::*member;
};

template <class S, class T>
constexpr Field<S, T> field(const char* key, T S::*member) {
    return {key, member};
}

namespace payload {

// The JSON type test that validation applies to a field's value.
inline bool has_type(const Json::Value& value, const unsigned&) { return value.isUInt(); }
inline bool has_type(const Json::Value& value, const unsigned short&) { return value.isUInt(); }
inline bool has_type(const Json::Value& value, const int&) { return value.isInt(); }
inline bool has_type(const Json::Value& value, const bool&) { return value.isBool(); }
inline bool has_type(const Json::Value& value, const std::string&) { return value.isString(); }

// The reader of a field's value; a 16-bit field keeps the value modulo 65536.
inline void read(const Json::Value& value, unsigned& out) { out = value.asUInt(); }
inline void read(const Json::Value& value, unsigned short& out) { out = static_cast<unsigned short>(value.asUInt()); }
inline void read(const Json::Value& value, int& out) { out = value.asInt(); }
inline void read(const Json::Value& value, bool& out) { out = value.asBool(); }
inline void read(const Json::Value& value, std::string& out) { out = value.asString(); }

// The JSON value of a field in the image built from a row.
inline Json::Value image(unsigned value) { return Json::Value(value); }
inline Json::Value image(unsigned short value) { return Json::Value(static_cast<int>(value)); }
inline Json::Value image(int value) { return Json::Value(value); }
inline Json::Value image(bool value) { return Json::Value(value); }
inline Json::Value image(const std::string& value) { return Json::Value(value); }

// The image built from the fields: a JSON object set key by key.
template <class S>
void build_image(S& self) {
    self.json = Json::Value();
    std::apply([&](const auto&... field) { ((self.json[field.key] = image(self.*(field.member))), ...); },
               S::fields);
}

template <class S, std::size_t... I>
void assign_from_tuple(S& self, std::index_sequence<I...>) {
    ((self.*(std::get<I>(S::fields).member) = std::get<I>(self.tuple)), ...);
}

// Sets the tuple, the fields from its elements, and the image.
template <class S>
void build_from_tuple(S& self, typename S::Tuple tuple) {
    self.tuple = std::move(tuple);
    assign_from_tuple(self, std::make_index_sequence<std::tuple_size_v<typename S::Tuple>>{});
    build_image(self);
}

// Key test, then type test, both in field order and stopping at the first
// failure; then the struct's value test on the values read. Each member is
// looked up once.
template <class S>
bool validate_json(S& self, const Json::Value& value) {
    constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(S::fields)>>;
    std::array<const Json::Value*, count> found{};
    auto key = [&](std::size_t index, const char* name) {
        found[index] = value.find(name, name + std::char_traits<char>::length(name));
        return found[index] != nullptr;
    };
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        if (!(key(I, std::get<I>(S::fields).key) && ...)) return false;
        if (!(has_type(*found[I], self.*(std::get<I>(S::fields).member)) && ...)) return false;
        auto read_one = [&](std::size_t index, const auto& field) {
            std::remove_cvref_t<decltype(self.*(field.member))> out{};
            read(*found[index], out);
            return out;
        };
        return self.validate(read_one(I, std::get<I>(S::fields))...);
    }(std::make_index_sequence<count>{});
}

// Builds the struct from a request's JSON: runs the check (file and line
// name the struct's header), reads the fields and keeps the value as the
// image. With fill_tuple the tuple is made from the fields as well.
template <class S>
void build_from_json(S& self, Json::Value value, const char* file, int line, bool fill_tuple = false) {
    // The check's message is made only for a value that fails it.
    if (!self.validate(value)) vek::utils::check::boolean(false, file, line);
    std::apply([&](const auto&... field) { (read(value[field.key], self.*(field.member)), ...); }, S::fields);
    if (fill_tuple) {
        std::apply([&](const auto&... field) { self.tuple = typename S::Tuple(self.*(field.member)...); }, S::fields);
    }
    self.json = std::move(value);
}

}  // namespace payload
}  // namespace vek::format
