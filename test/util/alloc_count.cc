/*
 * Replaces the plain and nothrow forms of global operator new so that their requests pass through
 * Counted, which raises a process-wide and a per-thread tally before calling malloc; the deletes
 * go to free and lower neither.
 */
#include "test/util/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> g_allocations{0};
thread_local long t_allocations = 0;

void* Counted(std::size_t n) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  // malloc(0) may return null, which the throwing operator new would report as bad_alloc.
  return std::malloc(n ? n : 1);
}
}  // namespace

namespace testutil {
long Allocations() { return g_allocations.load(); }
long ThreadAllocations() { return t_allocations; }
}  // namespace testutil

void* operator new(std::size_t n) {
  if (void* p = Counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
