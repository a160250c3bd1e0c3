/*
 * Replaces the C allocators and the global operator new and delete with versions that bump two
 * thread-local counters and forward to glibc's internal allocator. Every allocating entry point
 * raises the allocation count once per call. free, delete and realloc raise the release count only
 * for a non-null pointer. Tests read the totals through allocation_count and release_count.
 */
#include "alloc/allocation_counter.hpp"

#include <cerrno>
#include <cstdlib>
#include <new>

// glibc's own allocator under its internal names, which the interposed functions below forward to.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* memory, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* memory);
}

namespace {
// Plain zero-initialised thread-locals of the executable: reading them allocates nothing.
thread_local std::size_t allocations = 0;
thread_local std::size_t releases = 0;

void* allocate(std::size_t size, std::size_t alignment) {
    // The count rises before the call, so a failed allocation still counts.
    ++allocations;
    // Alignment 0, which malloc and the unaligned operator new pass, and any alignment up to
    // max_align_t's go to plain malloc; larger ones go to memalign. For example, aligned_alloc(64,
    // 128) takes the memalign path wherever max_align_t aligns to 16.
    if (alignment <= alignof(std::max_align_t)) return __libc_malloc(size);
    return __libc_memalign(alignment, size);
}

void release(void* memory) {
    // free(nullptr) is still forwarded but is not counted, which is the rule release_count states.
    if (memory) ++releases;
    __libc_free(memory);
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    // A zero-size request becomes one byte, so operator new still returns a distinct non-null
    // pointer. A null result turns into bad_alloc.
    void* memory = allocate(size == 0 ? 1 : size, alignment);
    if (!memory) throw std::bad_alloc();
    return memory;
}
}  // namespace

namespace morvek::test {
std::size_t allocation_count() { return allocations; }
std::size_t release_count() { return releases; }
}  // namespace morvek::test

extern "C" {
void* malloc(std::size_t size) { return allocate(size, 0); }
void* calloc(std::size_t count, std::size_t size) {
    ++allocations;
    return __libc_calloc(count, size);
}
void* realloc(void* memory, std::size_t size) {
    ++allocations;
    // A resize counts as one allocation, plus one release for a non-null pointer, whether or not
    // the block moves. realloc(nullptr, n) counts only the allocation.
    if (memory) ++releases;
    return __libc_realloc(memory, size);
}
void free(void* memory) { release(memory); }
void* memalign(std::size_t alignment, std::size_t size) { return allocate(size, alignment); }
void* aligned_alloc(std::size_t alignment, std::size_t size) { return allocate(size, alignment); }
int posix_memalign(void** memory, std::size_t alignment, std::size_t size) {
    void* result = allocate(size, alignment);
    // On failure *memory is left untouched and ENOMEM is returned.
    if (!result) return ENOMEM;
    *memory = result;
    return 0;
}
}

void* operator new(std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new[](std::size_t size) { return allocate_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
// The nothrow forms return null instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size == 0 ? 1 : size, 0); }
// Every delete form, sized or aligned, ends in release, which ignores the size and alignment
// arguments.
void operator delete(void* memory) noexcept { release(memory); }
void operator delete[](void* memory) noexcept { release(memory); }
void operator delete(void* memory, std::size_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { release(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { release(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { release(memory); }
