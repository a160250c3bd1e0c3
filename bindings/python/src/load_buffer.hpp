// LoadBuffer objects and the resolution of a computation's `loads` argument into engine records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <utility>
#include <vector>

#include "borrow.hpp"
#include "refs.hpp"
#include "robot/loads.hpp"
#include "robot_object.hpp"

namespace morvek::py {

// A buffer's native store and the link-id table of the robot that created it (no handle of the robot or
// its model: the buffer outlives both).
struct LoadBufferState {
    LoadBuffer buffer;
    LinkIdTable link_ids;
};

struct LoadBufferRecord {
    explicit LoadBufferRecord(LoadBufferState s) : state(std::move(s)) {}
    BorrowFlag borrow;
    LoadBufferState state;
};

OwnedRef new_load_buffer_object(LoadBufferState state);

// The resolved `loads` argument: none, an owned list of records built from a sequence of Load, or a shared
// borrow of a LoadBuffer whose entries are read in place (the buffer object is the caller's argument, which
// the caller keeps alive for the whole call). Releasing it drops the buffer's borrow, then the owned records.
class ResolvedLoads {
public:
    ResolvedLoads() = default;
    ResolvedLoads(const ResolvedLoads&) = delete;
    ResolvedLoads& operator=(const ResolvedLoads&) = delete;
    ~ResolvedLoads() { release(); }

    void release() noexcept {
        buffer_ = nullptr;
        // Held only when the call was given loads.
        if (buffer_borrow_ != nullptr) [[unlikely]] std::exchange(buffer_borrow_, nullptr)->release_shared();
        owned_.clear();
    }
    // Leaves the buffer's borrow in place (a thread ended at interpreter exit, no longer attached).
    void abandon() noexcept {
        buffer_ = nullptr;
        buffer_borrow_ = nullptr;
    }

    std::span<const LoadRecord> records() const {
        if (buffer_ != nullptr) return buffer_->entries;
        return owned_;
    }

private:
    friend void resolve_loads(ResolvedLoads& resolved, const LinkIdTable& table, PyObject* loads);
    std::vector<LoadRecord> owned_;
    BorrowFlag* buffer_borrow_ = nullptr;  // the buffer's flag, share-borrowed
    const LoadBuffer* buffer_ = nullptr;
};

// `loads` null or None gives no records. A LoadBuffer must belong to the table's model (ValueError "link
// identifier does not belong to this robot model"); a sequence must hold only Load objects, all checked before
// any is resolved. No argument note is added to these errors.
// `resolved` is empty.
void resolve_loads(ResolvedLoads& resolved, const LinkIdTable& table, PyObject* loads);

// One Load as a record: its link id resolved in `table`, its six numbers finite.
LoadRecord resolve_load(PyObject* load, const LinkIdTable& table);

}  // namespace morvek::py
