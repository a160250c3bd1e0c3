/*
 * Matches the Python arguments of a call to the slots of a parameter list and builds Python-style
 * TypeError messages for bad calls. intern_parameter_names must run before any parse:
 * place_keyword compares each keyword with the interned names, first by pointer and then by text.
 * parse_tuple clears every slot, fills the positional ones in order, places each keyword from the
 * dict, and then checks the required slots. A slot nobody filled stays null for the caller.
 */
#include "args.hpp"

#include <string>

#include "errors.hpp"
#include "robot/errors.hpp"

namespace morvek::py {
namespace {

// Joins names the way the messages read: one gives "'q'", two give "'q' and 'qd'", three give
// "'q', 'qd', and 'qdd'".
std::string quoted_list(const std::array<const char*, kMaxParameters>& names, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            if (count == 2) {
                text += " and ";
            } else {
                text += (i + 1 == count) ? ", and " : ", ";
            }
        }
        text += std::string("'") + names[i] + "'";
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

PyObject* interned_parameter_names[kParameterNameCount] = {};

void intern_parameter_names() {
    for (std::size_t i = 0; i < kParameterNameCount; ++i) {
        if (interned_parameter_names[i] != nullptr) continue;  // a second module object in the process
        PyObject* interned = PyUnicode_InternFromString(kParameterNames[i]);
        if (interned == nullptr) {
            PyErr_Clear();
            throw InternalFailure("could not intern a parameter name");
        }
        interned_parameter_names[i] = interned;  // owned for the life of the process
    }
}

void Parameters::check_size(std::size_t n) const {
    MORVEK_INVARIANT(n == count_, "argument list size differs from the parameter list");
}

void Parameters::raise_too_many_positional(Py_ssize_t given) const {
    // With required_ 2, count_ 3 and 4 given, the message reads "f takes from 2 to 3 positional
    // arguments but 4 were given".
    const auto total = static_cast<Py_ssize_t>(count_);
    const char* verb = given == 1 ? "was" : "were";
    std::string message = std::string(function_) + " takes ";
    if (required_ == count_) {
        message += std::to_string(total);
    } else {
        message += "from " + std::to_string(required_) + " to " + std::to_string(total);
    }
    message += " positional arguments but " + std::to_string(given) + " " + verb + " given";
    raise_type_error(std::move(message));
}

void Parameters::place_keyword(PyObject* key, PyObject* value, PyObject** out) const {
    // count_ marks "not found". The pointer pass finds interned keywords at once; the text pass
    // below finds equal strings that are separate objects.
    std::size_t index = count_;
    for (std::size_t i = 0; i < count_; ++i) {
        if (interned_parameter_names[ids_[i]] == key) {
            index = i;
            break;
        }
    }
    if (index == count_) {
        if (!PyUnicode_Check(key)) raise_type_error(std::string(function_) + " keywords must be strings");
        for (std::size_t i = 0; i < count_; ++i) {
            const int equal = PyUnicode_Compare(key, interned_parameter_names[ids_[i]]);
            // PyUnicode_Compare also returns -1 on failure, so only a set error makes -1 an error
            // rather than "less than".
            if (equal == -1 && PyErr_Occurred() != nullptr) throw_python_error();
            if (equal == 0) {
                index = i;
                break;
            }
        }
    }
    if (index == count_) {
        raise_type_error(std::string(function_) + " got an unexpected keyword argument '" + key_text(key) + "'");
    }
    // A filled slot means a positional argument or an earlier keyword already gave this parameter.
    if (out[index] != nullptr) {
        raise_type_error(std::string(function_) + " got multiple values for argument '" + name(index) + "'");
    }
    out[index] = value;
}

void Parameters::check_required(PyObject* const* out) const {
    std::array<const char*, kMaxParameters> missing{};
    std::size_t count = 0;
    // Only the first required_ slots are checked, so required parameters come before optional
    // ones.
    for (std::size_t i = 0; i < required_; ++i) {
        if (out[i] == nullptr) missing[count++] = name(i);
    }
    if (count == 0) return;
    raise_type_error(std::string(function_) + " missing " + std::to_string(count) + " required positional " +
                     (count == 1 ? "argument" : "arguments") + ": " + quoted_list(missing, count));
}

void Parameters::parse_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    // Checked before out is written, so a refused call leaves out untouched.
    if (nargs > static_cast<Py_ssize_t>(count_)) raise_too_many_positional(nargs);
    for (std::size_t i = 0; i < count_; ++i) out[i] = nullptr;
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
