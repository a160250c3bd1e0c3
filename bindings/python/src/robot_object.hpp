// The native state of a Robot or FloatingRobot object and the operations both classes share: loading,
// the core lock, with_open_core, fork, close, the attribute getters, link_id, set_base_frame and load_buffer.
//
// A robot object is an Instance<RobotState>. The name, the counts and the link-id table never change after
// construction; everything mutable lives in the RobotCore behind the core lock, so any number of calls may be
// active on one robot at once and none is refused for being busy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "core_lock.hpp"
#include "errors.hpp"
#include "refs.hpp"
#include "robot/model.hpp"
#include "robot/robot_core.hpp"
#include "without_interpreter.hpp"

namespace morvek::py {

// One LinkId per model link, in model link order; shared by a robot, its forks and its load buffers.
using LinkIdTable = std::shared_ptr<const std::vector<LinkId>>;

enum class BaseKind : std::uint8_t { Fixed, Floating };

struct RobotState {
    std::string name;
    LinkIdTable link_ids;
    std::unique_ptr<CoreLock> core;
    std::uint64_t joint_count = 0;
    std::uint64_t generalized_count = 0;
    std::uint64_t link_count = 0;
};

RobotState& robot_state(PyObject* self) noexcept;

// The link id's entry of the table, else ValueError "invalid link id {}".
LinkId resolve_link_id(const LinkIdTable& table, std::uint64_t id);

// Takes the lock (waiting with the interpreter released only when it is held elsewhere) and checks it:
// PanicError "robot workspace lock is poisoned", then RuntimeError "robot is closed".
CoreLock::Guard lock_robot_core(RobotState& state);

// Runs `work(core)` under the lock. An internal failure inside the work becomes PanicError; the guard is
// released normally, so the lock is not poisoned. Python errors raised by the work, and running out of memory
// (std::bad_alloc, raised as MemoryError by the entry wrapper), pass unchanged.
template <class Work>
decltype(auto) with_open_core(RobotState& state, Work&& work) {
    CoreLock::Guard guard = lock_robot_core(state);
    std::exception_ptr failure;
    try {
        RobotCore& core = *guard.core();  // lock_robot_core refused a closed robot
        if constexpr (std::is_void_v<decltype(work(core))>) {
            work(core);
            guard.release();
            return;
        } else {
            auto result = work(core);
            guard.release();
            return result;
        }
    } catch (const PythonErrorAlreadySet&) {
        guard.release();
        throw;
    } catch (const PythonException&) {
        guard.release();
        throw;
    } catch (const std::bad_alloc&) {
        guard.release();
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PendingError panic = internal_failure_to_pyerr(failure);
    failure = nullptr;
    guard.release();
    raise_pending(std::move(panic));
}

// Shared bodies of both classes (entry points in robot.cpp and floating_robot.cpp).
// Converts the path attached, then loads the model with the interpreter released.
RobotState load_robot_state(PyObject* path, BaseKind kind);
OwnedRef robot_from_path(PyTypeObject* type, PyObject* path, BaseKind kind);
OwnedRef robot_fork(PyObject* self, PyTypeObject* (*type_getter)(), const char* class_name);
OwnedRef robot_close(PyObject* self);
OwnedRef robot_enter(PyObject* self);
OwnedRef robot_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    const Parameters& parameters);
OwnedRef robot_name(PyObject* self);
OwnedRef robot_joint_count(PyObject* self);
OwnedRef robot_generalized_count(PyObject* self);
OwnedRef robot_link_count(PyObject* self);
OwnedRef robot_link_id(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                    const Parameters& parameters);
OwnedRef robot_load_buffer(PyObject* self);
OwnedRef robot_set_base_frame(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);

}  // namespace morvek::py
