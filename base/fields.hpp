// Records that name their fields: one line beside a struct lists its members in
// order, and generic code (the JSON form in base/record_json.hpp) walks them.
//
//   struct ModeInfo { std::uint32_t width; ... };
//   ML_FIELDS(ModeInfo, width, height, refresh)
#pragma once

#include <tuple>

namespace ml {

template <typename T, typename M>
struct Field {
    const char* name;
    M T::*member;
};

// True for a type declared with ML_FIELDS.
template <typename T>
concept Record = requires(const T* p) {
    fields_of(p);
};

}  // namespace ml

#define ML_FIELDS_EXPAND(x) x
#define ML_FIELDS_ONE(T, f) \
    ::ml::Field<T, decltype(T::f)> { #f, &T::f }
#define ML_FIELDS_1(T, a) ML_FIELDS_ONE(T, a)
#define ML_FIELDS_2(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_1(T, __VA_ARGS__))
#define ML_FIELDS_3(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_2(T, __VA_ARGS__))
#define ML_FIELDS_4(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_3(T, __VA_ARGS__))
#define ML_FIELDS_5(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_4(T, __VA_ARGS__))
#define ML_FIELDS_6(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_5(T, __VA_ARGS__))
#define ML_FIELDS_7(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_6(T, __VA_ARGS__))
#define ML_FIELDS_8(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_7(T, __VA_ARGS__))
#define ML_FIELDS_9(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_8(T, __VA_ARGS__))
#define ML_FIELDS_10(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_9(T, __VA_ARGS__))
#define ML_FIELDS_11(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_10(T, __VA_ARGS__))
#define ML_FIELDS_12(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_11(T, __VA_ARGS__))
#define ML_FIELDS_13(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_12(T, __VA_ARGS__))
#define ML_FIELDS_14(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_13(T, __VA_ARGS__))
#define ML_FIELDS_15(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_14(T, __VA_ARGS__))
#define ML_FIELDS_16(T, a, ...) ML_FIELDS_ONE(T, a), ML_FIELDS_EXPAND(ML_FIELDS_15(T, __VA_ARGS__))
#define ML_FIELDS_PICK(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, NAME, ...) NAME
#define ML_FIELDS_LIST(T, ...)                                                                                         \
    ML_FIELDS_EXPAND(ML_FIELDS_PICK(__VA_ARGS__, ML_FIELDS_16, ML_FIELDS_15, ML_FIELDS_14, ML_FIELDS_13, ML_FIELDS_12, \
                                    ML_FIELDS_11, ML_FIELDS_10, ML_FIELDS_9, ML_FIELDS_8, ML_FIELDS_7, ML_FIELDS_6,    \
                                    ML_FIELDS_5, ML_FIELDS_4, ML_FIELDS_3, ML_FIELDS_2, ML_FIELDS_1)(T, __VA_ARGS__))

// Declares the fields of record `T`, in the order its forms list them.
#define ML_FIELDS(T, ...)                                        \
    [[maybe_unused]] inline constexpr auto fields_of(const T*) { \
        return std::make_tuple(ML_FIELDS_LIST(T, __VA_ARGS__));  \
    }
