// The JSON form of values: a record (ML_FIELDS) is an object with its fields in
// their listed order, an optional is its value or null, an `OptionalKey` its value
// or no key at all, a sequence an array, a string-keyed map an object; a type with
// its own `to_json` uses it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/fields.hpp"
#include "base/json.hpp"

namespace ml {

// A field written only when it has a value: records gain such keys without
// changing the text of what they wrote before.
template <typename T>
struct OptionalKey : std::optional<T> {
    using std::optional<T>::optional;
    using std::optional<T>::operator=;
    friend bool operator==(const OptionalKey& a, const OptionalKey& b) {
        return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
    }
};

template <typename T>
struct IsOptionalKey : std::false_type {};
template <typename T>
struct IsOptionalKey<OptionalKey<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <Record T>
Json to_json(const T& value);

template <typename V>
Json json_value(const V& v) {
    if constexpr (Record<V>) {
        return to_json(v);
    } else if constexpr (IsOptional<V>::value) {
        return v ? json_value(*v) : Json(nullptr);
    } else if constexpr (IsVector<V>::value) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(json_value(item));
        return out;
    } else if constexpr (IsStringMap<V>::value) {
        // The map's keys are unique already: members are appended to the ordered
        // object's storage directly, since its own insertion searches every key.
        Json out = Json::object();
        Json::object_t::Container& members = out.get_ref<Json::object_t&>();
        members.reserve(v.size());
        for (const auto& [key, item] : v) members.emplace_back(key, json_value(item));
        return out;
    } else if constexpr (requires { to_json(v); }) {
        return to_json(v);
    } else {
        return Json(v);
    }
}

template <Record T>
Json to_json(const T& value) {
    Json j = Json::object();
    const auto one = [&](const auto& field) {
        const auto& member = value.*(field.member);
        if constexpr (IsOptionalKey<std::remove_cvref_t<decltype(member)>>::value) {
            if (member) j[field.name] = json_value(*member);
        } else {
            j[field.name] = json_value(member);
        }
    };
    std::apply([&](const auto&... field) { (one(field), ...); }, fields_of(static_cast<const T*>(nullptr)));
    return j;
}

// A list of records as an array.
template <typename T>
Json to_json(const std::vector<T>& list) {
    return json_value(list);
}

}  // namespace ml
