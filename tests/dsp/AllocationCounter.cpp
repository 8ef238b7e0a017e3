/*
 * Replaces the malloc family and the global new and delete operators of the program it is linked
 * into, so that tests can count allocations or make a chosen one fail. Requests pass through
 * noteAllocation, which updates the calling thread's counters and decides on failure, and then go
 * on to glibc's allocator. The new operators call the malloc and aligned_alloc defined here, so
 * each request is noted once. Counting and failing are independent: failAllocation works without
 * an open AllocationScope.
 */
#include "AllocationCounter.h"

#include <cstdlib>
#include <new>

extern "C" {
// glibc's own entry points. The replacements must call these, since calling malloc from malloc
// would recurse without end.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Plain thread-locals with constant initialisation: safe to touch from inside malloc.
thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local long failCountdown = -1;

// True when this allocation must fail.
bool noteAllocation() {
    if (counting) {
        ++counted;
    }
    // After failAllocation(2), two requests succeed, the third finds 0 and fails, and the counter
    // is left at -1, which disables it. Only one allocation fails per call.
    if (failCountdown >= 0) {
        return failCountdown-- == 0;
    }
    return false;
}

} // namespace

namespace calmora::testing {

// Scopes on one thread do not nest: an inner one restarts the count, and its end stops counting
// for the outer one.
AllocationScope::AllocationScope() {
    counted = 0;
    counting = true;
}

AllocationScope::~AllocationScope() {
    counting = false;
}

std::size_t AllocationScope::allocations() const {
    return counted;
}

void failAllocation(long index) {
    failCountdown = index;
}

} // namespace calmora::testing

extern "C" {

void* malloc(std::size_t size) {
    return noteAllocation() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return noteAllocation() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    // On a forced failure the old block is neither freed nor moved, as realloc promises, so the
    // caller still owns it.
    return noteAllocation() ? nullptr : __libc_realloc(pointer, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return noteAllocation() ? nullptr : __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return noteAllocation() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    // The error is the return value, and *result is left as it was.
    if (noteAllocation()) {
        return 12; // ENOMEM
    }
    *result = __libc_memalign(alignment, size);
    return *result != nullptr ? 0 : 12;
}

void free(void* pointer) {
    __libc_free(pointer);
}

} // extern "C"

void* operator new(std::size_t size) {
    if (void* p = malloc(size)) {
        return p;
    }
    // Thrown at the first refusal, without calling a new-handler.
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return malloc(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = aligned_alloc(static_cast<std::size_t>(alignment), size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete[](void* p) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    // glibc's free also takes blocks from memalign, so aligned memory needs no separate path.
    free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    free(p);
}
