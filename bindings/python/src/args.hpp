// The argument parser of every constructor and method: matches positional arguments and keyword arguments to
// a fixed parameter list, in the interpreter's own wording for its TypeErrors.
//
// Usage, in a method body (vectorcall convention):
//     static const Parameters parameters("Robot.gravity()", {"q", "loads", "out"}, 1);
//     const auto args = parameters.parse<3>(args_vector, nargsf, kwnames);
//     PyObject* q = args[0];            // borrowed; never null for a required parameter
//     if (args.given(1)) { ... }        // present and not None
// Parameter names are interned once, when the Parameters object is built (with the interpreter attached);
// keyword names are matched by pointer identity first, then by value. Every parameter may be given by position
// or by keyword; parameters after the `required` leading ones may be omitted (their slot is null).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <vector>

#include "refs.hpp"

namespace morvek::py {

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

class Parameters {
public:
    // `function` is the name shown in messages, with its parentheses ("Robot.gravity()", "Pose()").
    Parameters(const char* function, std::initializer_list<const char*> names, std::size_t required);

    std::size_t size() const { return names_.size(); }
    const char* name(std::size_t index) const { return names_[index].c_str(); }

    // Vectorcall form (METH_FASTCALL | METH_KEYWORDS): `nargsf` may carry PY_VECTORCALL_ARGUMENTS_OFFSET.
    // Throws PythonException (TypeError) on a mismatch.
    void parse_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const;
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
    void check_size(std::size_t n) const;
    void check_positional_count(Py_ssize_t given) const;
    // Places one keyword argument; throws on an unknown name or a second value.
    void place_keyword(PyObject* key, PyObject* value, PyObject** out) const;
    void check_required(PyObject* const* out) const;

    std::string function_;
    std::vector<std::string> names_;
    std::vector<PyObject*> interned_;  // owned for the life of the process
    std::size_t required_;
};

}  // namespace morvek::py
