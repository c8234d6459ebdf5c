#include "large_memory.h"

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace sheetmerge {
namespace {

constexpr std::size_t huge_mask = huge_page_size - 1;

// The room of a large block: whole huge pages, so that its last one is backed by a huge page too.
std::size_t large_room(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - huge_mask) throw std::bad_alloc();
    return (size + huge_mask) & ~huge_mask;
}

}  // namespace

void hint_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size < huge_page_size) return;  // no huge page fits
    // The hint goes on the whole pages the range lies on: for a block that is a mapping of its own
    // (a large block from the heap), that is the whole mapping, which then is not split in three.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = at & ~(page - 1);
    const std::uintptr_t end = (at + size + page - 1) & ~(page - 1);
    // A kernel without transparent huge pages refuses the hint; the pages then stay ordinary ones,
    // which is all a refusal means.
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void release_huge_pages(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_DONTNEED)
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (at + huge_mask) & ~huge_mask;
    const std::uintptr_t end = (at + size) & ~huge_mask;
    if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
#else
    (void)data;
    (void)size;
#endif
}

void* allocate_large(std::size_t size) {
    if (size < huge_page_size) return ::operator new(size);
    const std::size_t room = large_room(size);
    void* block = ::operator new (room, std::align_val_t{huge_page_size});
    hint_huge_pages(block, room);
    return block;
}

void free_large(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
        // With the size where the compiler has sized deallocation, so that the sanitizers check it.
#if defined(__cpp_sized_deallocation)
    if (size < huge_page_size)
        ::operator delete(block, size);
    else
        ::operator delete (block, (size + huge_mask) & ~huge_mask, std::align_val_t{huge_page_size});
#else
    if (size < huge_page_size)
        ::operator delete(block);
    else
        ::operator delete (block, std::align_val_t{huge_page_size});
#endif
}

ByteBuffer::ByteBuffer(std::size_t size) : data_(static_cast<char*>(allocate_large(size))), size_(size), room_(size) {}

ByteBuffer ByteBuffer::copy_of(std::string_view bytes) {
    ByteBuffer buffer(bytes.size());
    if (!bytes.empty()) std::memcpy(buffer.data_, bytes.data(), bytes.size());
    return buffer;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        free_large(data_, room_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        room_ = std::exchange(other.room_, 0);
    }
    return *this;
}

ByteBuffer::~ByteBuffer() { free_large(data_, room_); }

void ByteBuffer::shrink_to(std::size_t size) {
    if (size < size_) size_ = size;
}

}  // namespace sheetmerge
