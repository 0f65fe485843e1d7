#pragma once
// An allocator that keeps, per thread, a short list of freed blocks of one type and hands
// them out again before it asks the heap. For objects made and freed at a high rate that
// are too large for the C library's own per-thread cache: a message object of a few KiB,
// made for every datagram received and freed when its transaction is done with it, costs
// the heap's slow path twice without it.
//
// A block freed on another thread than the one that made it joins the list of the thread
// that frees it. Each thread keeps at most kKept blocks; at its end it gives them back.
// Under AddressSanitizer every block goes to the heap, so that a use after free is still
// caught.

#include <cstddef>
#include <cstdint>
#include <new>

namespace sipstack::util {

namespace detail {

// One thread's free blocks of one type, linked through their first bytes. Trivially
// destructible, so that it may be used while the thread's other objects are destroyed.
struct FreeBlocks {
  void* head = nullptr;
  std::uint32_t count = 0;
  bool reaper_armed = false;  // a Reaper gives the blocks back at the thread's end
  bool closed = false;        // the Reaper ran: every block goes to the heap
};

// Gives a thread's free blocks back to the heap when the thread ends.
struct Reaper {
  FreeBlocks* blocks;
  ~Reaper() {
    blocks->closed = true;
    while (blocks->head != nullptr) {
      void* next = *static_cast<void**>(blocks->head);
      ::operator delete(blocks->head);
      blocks->head = next;
    }
    blocks->count = 0;
  }
};

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kCacheBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kCacheBlocks = false;
#else
inline constexpr bool kCacheBlocks = true;
#endif
#else
inline constexpr bool kCacheBlocks = true;
#endif

}  // namespace detail

template <class T>
class BlockCache {
 public:
  using value_type = T;
  static constexpr std::uint32_t kKept = 64;

  BlockCache() = default;
  template <class U>
  BlockCache(const BlockCache<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if constexpr (detail::kCacheBlocks) {
      detail::FreeBlocks& free = Free();
      if (n == 1 && free.head != nullptr) {
        void* block = free.head;
        free.head = *static_cast<void**>(block);
        --free.count;
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) {
    if constexpr (detail::kCacheBlocks) {
      detail::FreeBlocks& free = Free();
      if (n == 1 && free.count < kKept && !free.closed) {
        if (!free.reaper_armed) ArmReaper(free);
        *reinterpret_cast<void**>(p) = free.head;
        free.head = p;
        ++free.count;
        return;
      }
    }
    ::operator delete(p);
  }

  template <class U>
  bool operator==(const BlockCache<U>&) const {
    return true;
  }

 private:
  static_assert(sizeof(T) >= sizeof(void*), "a free block holds the link to the next");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "blocks come from the plain operator new");

  static detail::FreeBlocks& Free() {
    static constinit thread_local detail::FreeBlocks blocks;
    return blocks;
  }
  [[gnu::noinline]] static void ArmReaper(detail::FreeBlocks& free) {
    free.reaper_armed = true;
    static thread_local detail::Reaper reaper{&free};
    (void)reaper;
  }
};

}  // namespace sipstack::util
