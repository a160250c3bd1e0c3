#include "robot_object.hpp"

#include "args.hpp"
#include "load_buffer.hpp"
#include "robot/model_queries.hpp"
#include "robot/pose_check.hpp"
#include "types.hpp"
#include "values.hpp"

namespace morvek::py {

RobotState& robot_state(PyObject* self) noexcept { return instance_value<RobotState>(self); }

LinkId resolve_link_id(const LinkIdTable& table, std::uint64_t id) {
    if (id >= table->size()) raise_value_error("invalid link id " + std::to_string(id));
    return (*table)[id];
}

CoreLock::Guard lock_robot_core(RobotState& state) {
    CoreLock::Guard guard = state.core->acquire([](auto&& lock) { without_interpreter(lock); });
    if (state.core->poisoned()) {
        guard.release();
        raise_pending(panic_error_static_args("robot workspace lock is poisoned"));
    }
    if (!guard.core()) {
        guard.release();
        raise_runtime_error("robot is closed");
    }
    return guard;
}

namespace {

// The path protocol: str and os.PathLike giving str are accepted, bytes refused. The bytes that name the file
// are those open() uses (os.fsencode): the file system encoding with its error handler, so a name that Python
// gave a file that is not UTF-8 (U+DC80 to U+DCFF for its undecodable bytes) becomes those bytes again, and a
// name that open() refuses raises the same UnicodeEncodeError here.
std::filesystem::path convert_path(PyObject* object) {
    return with_argument_note("path", [&] {
        OwnedRef path = check(PyOS_FSPath(object));
        if (!PyUnicode_Check(path.get())) raise_downcast_error(path.get(), "str");
        OwnedRef bytes = check(PyUnicode_EncodeFSDefault(path.get()));
        return std::filesystem::path(std::string(PyBytes_AS_STRING(bytes.get()),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
    });
}

RobotState state_for_model(std::shared_ptr<const RobotModel> model, BaseKind kind) {
    std::vector<LinkId> ids(model->link_count());
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = LinkId{model->model_id, i};
    RobotState state;
    state.name = model->name;
    state.link_ids = std::make_shared<const std::vector<LinkId>>(std::move(ids));
    state.joint_count = model->dof_count();
    state.generalized_count = model->dof_count() + (kind == BaseKind::Floating ? 6 : 0);
    state.link_count = model->link_count();
    state.core = std::make_unique<CoreLock>(RobotCore::create(std::move(model)));
    return state;
}

RobotState load_robot_state_at_this_level(PyObject* path_object, BaseKind kind) {
    const std::filesystem::path path = convert_path(path_object);
    // Reading a large file takes long, and a FIFO's open waits for a writer: the load runs with the
    // interpreter released, so other threads go on meanwhile. A signal that interrupts the read has its Python
    // handler run at once, and a long read runs the handlers every MiB; a handler that raises
    // (KeyboardInterrupt) ends the load with its exception.
    return without_interpreter_checking_signals([&](const auto& check_signals) {
        auto loaded = load_urdf_model(path, check_signals);
        if (!loaded) raise_engine_error(std::move(loaded).error());
        std::shared_ptr<const RobotModel> model = std::move(loaded).value();
        if (kind == BaseKind::Floating) {
            if (Status root = check_floating_base_root(*model); !root) raise_engine_error(std::move(root).error());
        }
        return state_for_model(std::move(model), kind);
    });
}

}  // namespace

RobotState load_robot_state(PyObject* path_object, BaseKind kind) {
    // The signal handlers that a load runs (below) may load a robot themselves, and so on, as may a path's
    // __fspath__: each load is a level of the interpreter's recursion guard, so that such nesting ends in
    // RecursionError. A level keeps no buffer on the C stack; what it has read is on the heap.
    if (Py_EnterRecursiveCall(" while loading a robot") != 0) throw_python_error();
    try {
        RobotState state = load_robot_state_at_this_level(path_object, kind);
        Py_LeaveRecursiveCall();
        return state;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread was ended while re-attaching: it has no thread state left to update
    } catch (...) {
        Py_LeaveRecursiveCall();
        throw;
    }
}

OwnedRef robot_from_path(PyTypeObject* type, PyObject* path, BaseKind kind) {
    RobotState state = load_robot_state(path, kind);
    return new_instance<RobotState>(type, std::move(state));
}

OwnedRef robot_fork(PyObject* self, PyTypeObject* (*type_getter)(), const char* class_name) {
    RobotState& source = robot_state(self);
    RobotState forked = with_open_core(source, [&](RobotCore& core) {
        RobotState state;
        state.name = source.name;
        state.link_ids = source.link_ids;
        state.joint_count = source.joint_count;
        state.generalized_count = source.generalized_count;
        state.link_count = source.link_count;
        RobotCore fresh = RobotCore::create(core.model);
        fresh.base_frame = core.base_frame;
        state.core = std::make_unique<CoreLock>(std::move(fresh));
        return state;
    });
    PyTypeObject* type = require_type(type_getter, class_name);
    return new_instance<RobotState>(type, std::move(forked));
}

OwnedRef robot_close(PyObject* self) {
    RobotState& state = robot_state(self);
    CoreLock::Guard guard = state.core->acquire([](auto&& lock) { without_interpreter(lock); });
    if (state.core->poisoned()) {
        guard.release();
        raise_pending(panic_error_static_args("robot workspace lock is poisoned"));
    }
    guard.core().reset();
    guard.release();
    return OwnedRef::none();
}

OwnedRef robot_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    const Parameters& parameters) {
    (void)parameters.parse<3>(args, nargsf, kwnames);
    return robot_close(self);
}

OwnedRef robot_enter(PyObject* self) {
    lock_robot_core(robot_state(self)).release();
    return OwnedRef::new_ref(self);
}

namespace {
template <class Read>
OwnedRef read_attribute(PyObject* self, Read&& read) {
    RobotState& state = robot_state(self);
    lock_robot_core(state).release();
    return read(state);
}
}  // namespace

OwnedRef robot_name(PyObject* self) {
    return read_attribute(self, [](const RobotState& state) {
        return check(PyUnicode_FromStringAndSize(state.name.data(), static_cast<Py_ssize_t>(state.name.size())));
    });
}
OwnedRef robot_joint_count(PyObject* self) {
    return read_attribute(self, [](const RobotState& s) { return check(PyLong_FromUnsignedLongLong(s.joint_count)); });
}
OwnedRef robot_generalized_count(PyObject* self) {
    return read_attribute(
        self, [](const RobotState& s) { return check(PyLong_FromUnsignedLongLong(s.generalized_count)); });
}
OwnedRef robot_link_count(PyObject* self) {
    return read_attribute(self, [](const RobotState& s) { return check(PyLong_FromUnsignedLongLong(s.link_count)); });
}

OwnedRef robot_link_id(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                       const Parameters& parameters) {
    const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
    RobotState& state = robot_state(self);

    const std::string_view name = with_argument_note("name", [&] {
        PyObject* object = parsed[0];
        if (!PyUnicode_Check(object)) raise_downcast_error(object, "str");
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
        if (utf8 == nullptr) throw_python_error();
        return std::string_view(utf8, static_cast<std::size_t>(size));
    });

    // Entry i of the link-id table is (model id, i), so a link's id is its index in the model.
    const std::uint64_t position = with_open_core(state, [&](RobotCore& core) -> std::uint64_t {
        Result<std::uint64_t> found = find_link(*core.model, name);
        if (!found) raise_engine_error(std::move(found).error());
        return *found;
    });
    return check(PyLong_FromUnsignedLongLong(position));
}

OwnedRef robot_set_base_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    static constexpr Parameters parameters{"Robot.set_base_frame()", {"frame"}, 1};
    const auto parsed = parameters.parse<1>(args, nargsf, kwnames);
    PyObject* frame = with_argument_note("frame", [&] { return downcast_pose(parsed[0]); });
    const Isometry& pose = pose_value(frame);
    if (!pose_is_usable(pose)) raise_value_error(kBadPoseMessage);

    // A usable pose normalises to finite numbers: its quaternion's norm is at least 1e-12.
    with_open_core(robot_state(self), [&](RobotCore& core) { core.base_frame = normalise_pose(pose); });
    return OwnedRef::none();
}

OwnedRef robot_load_buffer(PyObject* self) {
    RobotState& state = robot_state(self);
    LoadBufferState buffer = with_open_core(state, [&](RobotCore& core) {
        return LoadBufferState{new_load_buffer(state.link_count, core.model->model_id), state.link_ids};
    });
    return new_load_buffer_object(std::move(buffer));
}

}  // namespace morvek::py
