#include "args.hpp"

#include <string>

#include "errors.hpp"
#include "robot/errors.hpp"

namespace morvek::py {
namespace {

std::string quoted_list(const std::vector<const std::string*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                text += " and ";
            } else {
                text += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        text += "'" + *names[i] + "'";
    }
    return text;
}

// The UTF-8 text of a keyword name (a str; the interpreter guarantees that for vectorcall keyword names).
std::string key_text(PyObject* key) {
    const char* utf8 = PyUnicode_AsUTF8(key);
    if (utf8 == nullptr) throw_python_error();
    return utf8;
}

}  // namespace

Parameters::Parameters(const char* function, std::initializer_list<const char*> names, std::size_t required)
    : function_(function), required_(required) {
    for (const char* name : names) {
        names_.emplace_back(name);
        PyObject* interned = PyUnicode_InternFromString(name);
        if (interned == nullptr) {
            PyErr_Clear();
            throw InternalFailure("could not intern a parameter name");
        }
        interned_.push_back(interned);
    }
    MORVEK_INVARIANT(required_ <= names_.size(), "more required parameters than parameters");
}

void Parameters::check_size(std::size_t n) const {
    MORVEK_INVARIANT(n == names_.size(), "argument list size differs from the parameter list");
}

void Parameters::check_positional_count(Py_ssize_t given) const {
    const auto total = static_cast<Py_ssize_t>(names_.size());
    if (given <= total) return;
    const char* verb = given == 1 ? "was" : "were";
    std::string message = function_ + " takes ";
    if (required_ == names_.size()) {
        message += std::to_string(total);
    } else {
        message += "from " + std::to_string(required_) + " to " + std::to_string(total);
    }
    message += " positional arguments but " + std::to_string(given) + " " + verb + " given";
    raise_type_error(std::move(message));
}

void Parameters::place_keyword(PyObject* key, PyObject* value, PyObject** out) const {
    std::size_t index = names_.size();
    for (std::size_t i = 0; i < interned_.size(); ++i) {
        if (interned_[i] == key) {
            index = i;
            break;
        }
    }
    if (index == names_.size()) {
        if (!PyUnicode_Check(key)) raise_type_error(function_ + " keywords must be strings");
        for (std::size_t i = 0; i < interned_.size(); ++i) {
            const int equal = PyUnicode_Compare(key, interned_[i]);
            if (equal == -1 && PyErr_Occurred() != nullptr) throw_python_error();
            if (equal == 0) {
                index = i;
                break;
            }
        }
    }
    if (index == names_.size()) {
        raise_type_error(function_ + " got an unexpected keyword argument '" + key_text(key) + "'");
    }
    if (out[index] != nullptr) {
        raise_type_error(function_ + " got multiple values for argument '" + names_[index] + "'");
    }
    out[index] = value;
}

void Parameters::check_required(PyObject* const* out) const {
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < required_; ++i) {
        if (out[i] == nullptr) missing.push_back(&names_[i]);
    }
    if (missing.empty()) return;
    raise_type_error(function_ + " missing " + std::to_string(missing.size()) + " required positional " +
                     (missing.size() == 1 ? "argument" : "arguments") + ": " + quoted_list(missing));
}

void Parameters::parse_vector(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, PyObject** out) const {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    check_positional_count(nargs);
    for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < count; ++k) {
            place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
        }
    }
    check_required(out);
}

void Parameters::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    check_positional_count(nargs);
    for (std::size_t i = 0; i < names_.size(); ++i) out[i] = nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) place_keyword(key, value, out);
    }
    check_required(out);
}

}  // namespace morvek::py
