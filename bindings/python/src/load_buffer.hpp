// LoadBuffer objects and the resolution of a computation's `loads` argument into engine records.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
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
// borrow of a LoadBuffer whose entries are read in place. Releasing it drops the buffer's borrow before its
// reference.
class ResolvedLoads {
public:
    ResolvedLoads() = default;
    ResolvedLoads(ResolvedLoads&&) = default;
    ResolvedLoads& operator=(ResolvedLoads&& other) noexcept {
        if (this != &other) {
            release();
            owned_ = std::move(other.owned_);
            buffer_object_ = std::move(other.buffer_object_);
            buffer_borrow_ = std::move(other.buffer_borrow_);
            buffer_ = std::exchange(other.buffer_, nullptr);
        }
        return *this;
    }

    // Drops the buffer's borrow, then the reference to it, then the owned records.
    void release() noexcept {
        buffer_ = nullptr;
        buffer_borrow_.reset();
        buffer_object_.reset();
        owned_.clear();
    }
    ~ResolvedLoads() { release(); }
    // Gives up the reference to the buffer without touching it (a thread ended at interpreter exit).
    void abandon() noexcept { (void)buffer_object_.release(); }

    std::span<const LoadRecord> records() const {
        if (buffer_ != nullptr) return buffer_->entries;
        return owned_;
    }

private:
    friend ResolvedLoads resolve_loads(const LinkIdTable& table, PyObject* loads);
    std::vector<LoadRecord> owned_;
    OwnedRef buffer_object_;
    std::optional<SharedBorrow> buffer_borrow_;
    const LoadBuffer* buffer_ = nullptr;
};

// `loads` null or None gives no records. A LoadBuffer must belong to the table's model (ValueError "link
// identifier does not belong to this robot model"); a sequence must hold only Load objects, all checked before
// any is resolved. No argument note is added to these errors.
ResolvedLoads resolve_loads(const LinkIdTable& table, PyObject* loads);

// One Load as a record: its link id resolved in `table`, its six numbers finite.
LoadRecord resolve_load(PyObject* load, const LinkIdTable& table);

}  // namespace morvek::py
