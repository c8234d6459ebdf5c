#pragma once

// Memory for the large buffers of a run (inflated parts, a file's bytes, row tables, the export):
// a 4 KiB page costs a fault when it is first touched, a huge page takes the place of 512 of them.
// Blocks of huge_page_size and more are aligned to it and rounded up to whole huge pages, and the
// system is asked to back them with huge pages before anything touches them; smaller blocks come
// from the ordinary heap. Where the system has no such hint, only the speed differs.

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>

namespace sheetmerge {

inline constexpr std::size_t huge_page_size = std::size_t{2} << 20;

// Asks the system to back [data, data + size) with huge pages where whole ones fit; pages already
// touched keep what they have. Does nothing where the system has no such hint. Never fails: the
// hint changes only how fast the memory is first touched.
void hint_huge_pages(void* data, std::size_t size) noexcept;

// Returns the memory of the whole huge pages inside [data, data + size) to the system, for bytes
// that will not be read again: afterwards they read as zeros. Does nothing where the system has no
// such call (the bytes then stay as they were). Never fails.
void release_huge_pages(void* data, std::size_t size) noexcept;

// `size` bytes, left as they are: from huge_page_size on aligned to it, its room rounded up to whole
// huge pages and hinted. Throws std::bad_alloc. Each block goes back through free_large with the
// same size.
void* allocate_large(std::size_t size);
void free_large(void* block, std::size_t size) noexcept;

// An allocator for containers that may grow large: their blocks come from allocate_large.
template <typename T>
struct LargeAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "allocate_large aligns to the heap's alignment");
    using value_type = T;

    LargeAllocator() noexcept = default;
    template <typename U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }

    friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }
};

// Reserves room for `n` elements in `container` (a std::vector or std::string, empty, its block from
// the ordinary allocator) and gives the hint on that room before anything is written into it: for
// a table whose type others name. The whole huge pages inside the block get the hint.
template <typename Container>
void reserve_hinted(Container& container, std::size_t n) {
    container.reserve(n);
    hint_huge_pages(container.data(), container.capacity() * sizeof(*container.data()));
}

// A growing text of its own (an arena of strings) whose blocks come from allocate_large.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

// Bytes in one block from allocate_large, not zero-filled: for what is written whole before it is
// read (a file's bytes, an inflated part).
class ByteBuffer {
public:
    ByteBuffer() = default;
    // `size` bytes as the system gives them.
    explicit ByteBuffer(std::size_t size);
    // A copy of `bytes`.
    static ByteBuffer copy_of(std::string_view bytes);
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer();

    char* data() { return data_; }
    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {data_, size_}; }
    operator std::string_view() const { return view(); }

    // Keeps the first `size` bytes (at most size()); the block stays as it is.
    void shrink_to(std::size_t size);

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t room_ = 0;  // the size the block was allocated with
};

}  // namespace sheetmerge
