/*
 * Defines the Python LoadBuffer type and resolves a computation's `loads` argument into engine
 * load records. Python code cannot instantiate the type; buffers come only from
 * new_load_buffer_object. set, add, remove and clear hold the buffer's exclusive borrow while they
 * parse and change it, and len() holds a shared one. resolve_loads either share-borrows a
 * LoadBuffer and reads its entries in place, or checks every item of a sequence as a Load and then
 * resolves each into an owned record; ResolvedLoads later releases that borrow.
 */
#include "load_buffer.hpp"

#include "args.hpp"
#include "compat.hpp"
#include "entry.hpp"
#include "errors.hpp"
#include "sequence_length.hpp"
#include "types.hpp"
#include "values.hpp"

namespace morvek::py {
namespace {

LoadBufferRecord& buffer_record(PyObject* self) noexcept { return instance_value<LoadBufferRecord>(self); }

struct LoadArguments {
    LinkId link;
    // Torque in elements 0 to 2, then force in elements 3 to 5.
    double wrench[6];
};

// The shared start of set and add, run under the buffer's exclusive borrow.
LoadArguments convert_load_arguments(const LoadBufferState& state, const ParsedArguments<3>& parsed) {
    // Errors from reading the index carry the argument name "link_id".
    const std::uint64_t id = with_argument_note("link_id", [&] { return extract_index(parsed[0]); });
    const Vec3 torque = extract_vector3(parsed[1], "torque");
    const Vec3 force = extract_vector3(parsed[2], "force");
    // The id is resolved in the link-id table of the robot that created the buffer.
    LoadArguments arguments{resolve_link_id(state.link_ids, id), {}};
    // For example, torque (1, 2, 3) and force (4, 5, 6) give the wrench [1, 2, 3, 4, 5, 6].
    for (int i = 0; i < 3; ++i) {
        arguments.wrench[i] = torque[i];
        arguments.wrench[i + 3] = force[i];
    }
    return arguments;
}

void store(LoadBuffer& buffer, const LinkId& link, const double (&wrench)[6]) {
    Status stored = store_load(buffer, link, std::span<const double, 6>(wrench));
    if (!stored) raise_engine_error(std::move(stored).error());
}

OwnedRef buffer_set(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Only link_id is required; torque and force may be left out.
    static constexpr Parameters parameters{"LoadBuffer.set()", {"link_id", "torque", "force"}, 1};
    const auto parsed = parameters.parse<3>(args, nargsf, kwnames);
    LoadBufferRecord& record = buffer_record(self);
    // Held until the method returns, including when a later step throws, so no computation shares
    // the buffer while its entries change.
    ExclusiveBorrow borrow = ExclusiveBorrow::acquire(record.borrow);
    const LoadArguments load = convert_load_arguments(record.state, parsed);
    store(record.state.buffer, load.link, load.wrench);
    return OwnedRef::none();
}

OwnedRef buffer_add(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static constexpr Parameters parameters{"LoadBuffer.add()", {"link_id", "torque", "force"}, 1};
    const auto parsed = parameters.parse<3>(args, nargsf, kwnames);
    LoadBufferRecord& record = buffer_record(self);
    ExclusiveBorrow borrow = ExclusiveBorrow::acquire(record.borrow);
    const LoadArguments load = convert_load_arguments(record.state, parsed);
    // Unlike set, this goes through add_load rather than store_load; an engine failure is raised
    // the same way.
    Status added = add_load(record.state.buffer, load.link, std::span<const double, 6>(load.wrench));
    if (!added) raise_engine_error(std::move(added).error());
    return OwnedRef::none();
}

OwnedRef buffer_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static constexpr Parameters parameters{"LoadBuffer.remove()", {"link_id"}, 1};
    const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
    LoadBufferRecord& record = buffer_record(self);
    ExclusiveBorrow borrow = ExclusiveBorrow::acquire(record.borrow);
    const std::uint64_t id = with_argument_note("link_id", [&] { return extract_index(parsed[0]); });
    const LinkId link = resolve_link_id(record.state.link_ids, id);
    Status removed = remove_load(record.state.buffer, link);
    if (!removed) raise_engine_error(std::move(removed).error());
    return OwnedRef::none();
}

OwnedRef buffer_clear(PyObject* self) {
    LoadBufferRecord& record = buffer_record(self);
    ExclusiveBorrow borrow = ExclusiveBorrow::acquire(record.borrow);
    clear_loads(record.state.buffer);
    return OwnedRef::none();
}

Py_ssize_t buffer_length(PyObject* self) {
    LoadBufferRecord& record = buffer_record(self);
    // A shared borrow: len() works while computations read the buffer, but not during set, add,
    // remove or clear.
    SharedBorrow borrow = SharedBorrow::acquire(record.borrow);
    return static_cast<Py_ssize_t>(record.state.buffer.entries.size());
}

PyMethodDef buffer_methods[] = {
    fastcall_method<buffer_set>("set", "set($self, link_id, torque=..., force=...)\n--\n\n"),
    fastcall_method<buffer_add>("add", "add($self, link_id, torque=..., force=...)\n--\n\n"),
    fastcall_method<buffer_remove>("remove", "remove($self, link_id)\n--\n\n"),
    noargs_method<buffer_clear>("clear", "clear($self)\n--\n\n"),
    method_table_end(),
};

// Py_mp_length makes len() on a buffer call buffer_length.
PyType_Slot buffer_slots[] = {
    MORVEK_INSTANCE_SLOTS(LoadBufferRecord),
    {Py_tp_doc, const_cast<char*>("Reusable native loads, created by a robot so integer IDs have a model scope.")},
    {Py_tp_methods, buffer_methods},
    {Py_mp_length, reinterpret_cast<void*>(&length_entry<buffer_length>)},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from calling LoadBuffer().
PyType_Spec buffer_spec = {
    "morvek.LoadBuffer",
    static_cast<int>(sizeof(Instance<LoadBufferRecord>)),
    0,
    static_cast<unsigned int>(kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION),
    buffer_slots,
};

}  // namespace

OwnedRef build_load_buffer_type() { return type_from_spec(buffer_spec); }

OwnedRef new_load_buffer_object(LoadBufferState state) {
    PyTypeObject* type = require_type(&load_buffer_type_object, "LoadBuffer");
    return new_instance<LoadBufferRecord>(type, std::move(state));
}

LoadRecord resolve_load(PyObject* load, const LinkIdTable& table) {
    const LoadValue& value = load_value(load);
    LoadRecord record{resolve_link_id(table, value.link_id), value.torque, value.force};
    // A NaN or infinite number in either vector is refused as an engine error.
    if (!record.torque.allFinite() || !record.force.allFinite()) raise_engine_error(non_finite("load"));
    return record;
}

void resolve_loads(ResolvedLoads& resolved, const LinkIdTable& table, PyObject* loads) {
    // A missing argument or None leaves `resolved` empty, so records() gives none.
    if (loads == nullptr || loads == Py_None) return;

    PyTypeObject* buffer_type = require_type(&load_buffer_type_object, "LoadBuffer");
    if (is_instance_of(loads, buffer_type)) {
        LoadBufferRecord& record = buffer_record(loads);
        // The pointer to the flag is stored right after sharing succeeds, so ResolvedLoads
        // releases the borrow even if the model check below throws.
        if (!record.borrow.try_share()) raise_runtime_error("Already mutably borrowed");
        resolved.buffer_borrow_ = &record.borrow;
        const std::vector<LinkId>& own = *table;
        const std::vector<LinkId>& theirs = *record.state.link_ids;
        // Compares the first link id of each table. Two empty tables count as the same model; an
        // empty table and a non-empty one do not.
        const bool same_model = own.empty() ? theirs.empty() : (!theirs.empty() && theirs.front() == own.front());
        if (!same_model) raise_engine_error(errors::InvalidLinkId{});
        resolved.buffer_ = &record.state.buffer;
        return;
    }

    // A str is a sequence, so it is refused here before it can be iterated.
    if (PyUnicode_Check(loads)) raise_type_error("loads must be a LoadBuffer or a sequence of Load, not a str");
    if (PySequence_Check(loads) == 0) raise_downcast_error(loads, "Sequence");

    std::vector<OwnedRef> items;
    items.reserve(reservation_for(loads));
    OwnedRef iterator = check(PyObject_GetIter(loads));
    for (;;) {
        PyObject* item = nullptr;
        const int status = compat::iter_next_item(iterator.get(), &item);
        // A negative status propagates the Python error; 0 ends the loop.
        if (status < 0) throw_python_error();
        if (status == 0) break;
        OwnedRef owned = OwnedRef::steal(item);
        // Each item is checked as a Load while iterating, so a wrong item anywhere fails before
        // any link id is resolved.
        downcast_load(owned.get());
        // The owned references keep every Load alive until the second loop resolves it.
        items.push_back(std::move(owned));
    }
    resolved.owned_.reserve(items.size());
    for (const OwnedRef& item : items) resolved.owned_.push_back(resolve_load(item.get(), table));
}

}  // namespace morvek::py
