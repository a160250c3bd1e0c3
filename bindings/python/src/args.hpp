// The argument parser of every constructor and method: matches positional arguments and keyword arguments to
// a fixed parameter list, in the interpreter's own wording for its TypeErrors.
//
// Usage, in a method body (vectorcall convention):
//     static constexpr Parameters parameters{"Robot.link_id()", {"name"}, 1};
//     const auto args = parameters.parse<1>(args_vector, nargsf, kwnames);
//     PyObject* name = args[0];         // borrowed; never null for a required parameter
//     if (args.given(1)) { ... }        // present and not None
// A Parameters object is a compile-time constant: it holds the positions of its names in the module's one
// table of parameter names, which module exec interns once (intern_parameter_names). Keyword names are
// matched by pointer identity first, then by value. Every parameter may be given by position or by keyword;
// parameters after the `required` leading ones may be omitted (their slot is null).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <type_traits>

namespace morvek::py {

// Every parameter name of the module's constructors and methods.
inline constexpr const char* kParameterNames[] = {
    "path", "name", "_exc_type", "_exc_value", "_traceback", "frame", "velocity", "acceleration",
    "max_iterations", "translation_tolerance", "rotation_tolerance", "damping", "max_step_norm",
    "link_id", "torque", "force", "translation", "rotation_xyzw", "angular", "linear",
    "base", "q", "qd", "qdd", "forces", "target", "tool", "desired", "options", "loads", "out",
};
inline constexpr std::size_t kParameterNameCount = std::size(kParameterNames);

consteval std::uint8_t parameter_name_id(std::string_view name) {
    for (std::size_t i = 0; i < kParameterNameCount; ++i) {
        if (name == kParameterNames[i]) return static_cast<std::uint8_t>(i);
    }
    throw "a parameter name missing from kParameterNames";
}

// The interned form of every name of kParameterNames; filled by module exec before any call can parse.
extern PyObject* interned_parameter_names[kParameterNameCount];
// Interns the names (module exec, interpreter attached). Throws InternalFailure when interning fails.
void intern_parameter_names();

// The matched arguments: borrowed references (the caller's argument vector or tuple keeps them alive), null
// for an omitted parameter.
template <std::size_t N>
struct ParsedArguments {
    std::array<PyObject*, N> values{};

    PyObject* operator[](std::size_t index) const { return values[index]; }
    // The parameter was passed (None included).
    bool present(std::size_t index) const { return values[index] != nullptr; }
    // The parameter was passed and is not None.
    bool given(std::size_t index) const { return values[index] != nullptr && values[index] != Py_None; }
};

inline constexpr std::size_t kMaxParameters = 8;

class Parameters {
public:
    // `function` is the name shown in messages, with its parentheses ("Robot.gravity()", "Pose.__new__()").
    consteval Parameters(const char* function, std::initializer_list<std::string_view> names, std::size_t required)
        : function_(function), count_(names.size()), required_(required) {
        if (names.size() > kMaxParameters || required > names.size()) throw "bad parameter list";
        std::size_t i = 0;
        for (std::string_view name : names) ids_[i++] = parameter_name_id(name);
    }

    std::size_t size() const { return count_; }
    const char* name(std::size_t index) const { return kParameterNames[ids_[index]]; }

    // Vectorcall form (METH_FASTCALL | METH_KEYWORDS): `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET.
    // Fills out[0, size()); throws PythonException (TypeError) on a mismatch. Inline, so that for a constant
    // parameter list the loops unroll; mismatches and keywords that are not the interned names go out of line.
    void parse_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const {
        parse_counted(count_, required_, args, nargsf, kwnames, out);
    }
    // The same for a list whose size and required count are known at compile time (they must be this
    // list's): the loops then have constant bounds.
    template <std::size_t Count, std::size_t Required>
    void parse_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const {
        parse_counted(std::integral_constant<std::size_t, Count>{}, std::integral_constant<std::size_t, Required>{},
                      args, nargsf, kwnames, out);
    }
    // Tuple-and-dictionary form (the constructor slot); `kwargs` may be null.
    void parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;

    template <std::size_t N>
    ParsedArguments<N> parse(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) const {
        check_size(N);
        ParsedArguments<N> parsed;
        parse_vector(args, nargsf, kwnames, parsed.values.data());
        return parsed;
    }
    template <std::size_t N>
    ParsedArguments<N> parse_tuple(PyObject* args, PyObject* kwargs) const {
        check_size(N);
        ParsedArguments<N> parsed;
        parse_tuple(args, kwargs, parsed.values.data());
        return parsed;
    }

private:
    template <class Count, class Required>
    [[gnu::always_inline]] void parse_counted(Count count, Required required, PyObject* const* args,
                                              Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs > static_cast<Py_ssize_t>(count)) raise_too_many_positional(nargs);
        // One pass with the list's bound, so that for a constant list it unrolls (a loop bounded by `nargs`
        // alone is vectorised, with the run-time checks that brings).
        for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Py_ssize_t>(i) < nargs ? args[i] : nullptr;
        if (kwnames != nullptr) {
            const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < keywords; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // Searched from the end: keywords mostly name the trailing optional parameters.
                std::size_t index = count;
                while (index > 0 && interned_parameter_names[ids_[index - 1]] != key) --index;
                index = index == 0 ? count : index - 1;
                if (index == count || out[index] != nullptr) {
                    place_keyword(key, args[nargs + k], out);
                } else {
                    out[index] = args[nargs + k];
                }
            }
        }
        for (std::size_t i = 0; i < required; ++i) {
            if (out[i] == nullptr) check_required(out);
        }
    }

    void check_size(std::size_t n) const;
    [[noreturn]] void raise_too_many_positional(Py_ssize_t given) const;
    // Places one keyword argument; throws on an unknown name or a second value.
    void place_keyword(PyObject* key, PyObject* value, PyObject** out) const;
    void check_required(PyObject* const* out) const;

    const char* function_;
    std::array<std::uint8_t, kMaxParameters> ids_{};
    std::size_t count_;
    std::size_t required_;
};

}  // namespace morvek::py
