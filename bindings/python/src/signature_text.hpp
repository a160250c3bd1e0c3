// Text derived from a method's constant at compile time: the name the parser's messages show, the docstring
// that the interpreter reads as the method's text signature, and the parser's parameter table.
#pragma once

#include <cstddef>
#include <utility>

#include "args.hpp"
#include "method_descriptor.hpp"

namespace morvek::py {

// A NUL-terminated text built at compile time.
struct FixedText {
    char text[224] = {};
    std::size_t size = 0;
    constexpr void append(const char* part) {
        while (*part != '\0') {
            if (size + 1 >= sizeof(text)) throw "text too long";
            text[size++] = *part++;
        }
    }
};

// "Robot.gravity()", the name the parser's messages show.
template <const auto& M>
inline constexpr FixedText kFunctionName = [] {
    FixedText t;
    t.append(M.class_name);
    t.append(".");
    t.append(M.name);
    t.append("()");
    return t;
}();

// "gravity($self, q, loads=None, out=None)\n--\n\n": the docstring, which the interpreter reads as the
// method's text signature. Parameters after the required ones default to None.
template <const auto& M>
inline constexpr FixedText kSignature = [] {
    using P = typename MethodOf<M>::params;
    FixedText t;
    t.append(M.name);
    t.append("($self");
    for (std::size_t i = 0; i < P::count; ++i) {
        t.append(", ");
        t.append(param_name(P::list[i]));
        if (i >= M.required) t.append("=None");
    }
    t.append(")\n--\n\n");
    return t;
}();

template <const auto& M, std::size_t... I>
consteval Parameters method_parameters(std::index_sequence<I...>) {
    using P = typename MethodOf<M>::params;
    return Parameters{kFunctionName<M>.text, {param_name(P::list[I])...}, M.required};
}

template <const auto& M>
inline constexpr Parameters kMethodParameters =
    method_parameters<M>(std::make_index_sequence<MethodOf<M>::params::count>());

}  // namespace morvek::py
