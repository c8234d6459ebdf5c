// The check of a saved archive: the file a save wrote, read back from the file system through the
// zip reader an open uses (through the descriptor it was written with, so that a target whose
// permissions do not let its owner read it is saved as before), compared with what the save meant
// to write.
//
// Contract: check_saved_archive throws SaveCheckFault, naming the part (an entry, or the zip
// archive itself) and what is wrong, for the first of these faults, in this order:
// 1. the file does not read back as a zip archive (central directory, end records, local headers:
//    whatever the reader refuses);
// 2. its comment, its number of entries, then entry by entry its name, method, CRC and sizes differ
//    from what was written;
// 3. entry by entry, its data: a copied entry's compressed bytes must be those it was copied from;
//    a new entry must inflate to exactly its size and CRC, a large one chunk by chunk on all usable
//    threads (each chunk to its exact size and its own CRC, the CRCs combined to the entry's), so
//    that the inflated entry is never held whole; a rewritten part is then parsed as an open reads
//    it, and what it says must be what the save meant.
// The result is the same whatever the thread count: a chunk that fails is reported only when every
// chunk before it passed. The check only reads; it leaves the file to the caller.
#include "saved_archive_check.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "error.h"
#include "parallel_tasks.h"
#include "save_check_fault.h"
#include "thread_count.h"
#include "zip_format.h"
#include "zip_reader.h"

namespace sheetmerge::workbook {
namespace {

using namespace zip_format;

constexpr std::string_view archive_part = "zip archive";

// A raw deflate block that ends a stream and holds nothing: BFINAL 1, fixed Huffman codes, the
// end-of-block code. Appended to a chunk that another chunk continues, it makes the chunk a whole
// stream of its own.
constexpr unsigned char final_empty_block[] = {0x03, 0x00};

// The zip reader's message about the file being checked, worded without the file's name (which is
// a temporary the user never sees): `File "T" is ...` becomes `it is ...`, `File "T": entry "E" is
// ...` becomes `it is ...` (the part names E), `Cannot read file "T": ...` becomes `it cannot be
// read: ...`.
std::string reason_of(std::string message, const std::string& file) {
    const std::string named = fmt::format("File \"{}\"", file);
    if (message.starts_with(named + ": ")) {
        message.erase(0, named.size() + 2);
        if (message.starts_with("entry \"")) {
            const std::size_t close = message.find('"', 7);
            if (close != std::string::npos && close + 1 < message.size()) return "it" + message.substr(close + 1);
        }
        return message;
    }
    if (message.starts_with(named + " ")) return "it " + message.substr(named.size() + 1);
    const std::string unreadable = fmt::format("Cannot read file \"{}\": ", file);
    if (message.starts_with(unreadable)) return "it cannot be read: " + message.substr(unreadable.size());
    return message;
}

[[noreturn]] void fail(std::string_view part, std::string reason) {
    throw SaveCheckFault(std::string(part), std::move(reason));
}

void compare_fields(const ArchiveEntry& read, const SavedEntry& written, std::size_t number) {
    if (read.name != written.name)
        fail(written.name, fmt::format("entry {} of the archive is named \"{}\" instead", number, read.name));
    if (read.method != written.method)
        fail(written.name, fmt::format("its compression method is {}, not {}", read.method, written.method));
    if (read.crc32 != written.crc32)
        fail(written.name, fmt::format("its CRC is {:08x}, not {:08x}", read.crc32, written.crc32));
    if (read.uncompressed_size != written.uncompressed_size)
        fail(written.name,
             fmt::format("its size is {} bytes, not {}", read.uncompressed_size, written.uncompressed_size));
    if (read.compressed.size() != written.compressed_size)
        fail(written.name,
             fmt::format("its compressed size is {} bytes, not {}", read.compressed.size(), written.compressed_size));
}

struct DecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What one thread needs to inflate chunks: reused from chunk to chunk and handed from task to task.
struct Scratch {
    std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor{libdeflate_alloc_decompressor()};
    std::unique_ptr<char[]> input;
    std::size_t input_room = 0;
    std::unique_ptr<char[]> output;
    std::size_t output_room = 0;
};

class ScratchPool {
public:
    std::unique_ptr<Scratch> take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::unique_ptr<Scratch> scratch = std::move(free_.back());
                free_.pop_back();
                return scratch;
            }
        }
        auto scratch = std::make_unique<Scratch>();
        if (!scratch->decompressor) throw std::bad_alloc();
        return scratch;
    }
    void give_back(std::unique_ptr<Scratch> scratch) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(scratch));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Scratch>> free_;
};

char* room(std::unique_ptr<char[]>& buffer, std::size_t& size, std::size_t needed) {
    if (size < needed) {
        buffer = std::make_unique_for_overwrite<char[]>(needed);
        size = needed;
    }
    return buffer.get();
}

// Inflates one chunk on its own: to exactly its input size, consuming exactly its bytes, matching
// its CRC. Gives what is wrong, or nothing.
std::optional<std::string> inflate_chunk(Scratch& scratch, std::string_view bytes, const DeflatedChunk& chunk,
                                         bool last) {
    const char* in = bytes.data();
    std::size_t in_size = bytes.size();
    if (!last) {
        char* copy = room(scratch.input, scratch.input_room, in_size + sizeof final_empty_block);
        std::memcpy(copy, bytes.data(), in_size);
        std::memcpy(copy + in_size, final_empty_block, sizeof final_empty_block);
        in = copy;
        in_size += sizeof final_empty_block;
    }
    char* out = room(scratch.output, scratch.output_room, std::max<std::size_t>(chunk.input_size, 1));
    std::size_t used = 0, made = 0;
    const libdeflate_result result =
        libdeflate_deflate_decompress_ex(scratch.decompressor.get(), in, in_size, out, chunk.input_size, &used, &made);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
        return fmt::format("it inflates to more than its {} bytes", chunk.input_size);
    if (result != LIBDEFLATE_SUCCESS) return std::string("its compressed data is invalid");
    if (made != chunk.input_size) return fmt::format("it inflates to {} bytes, not {}", made, chunk.input_size);
    if (used != in_size) return std::string("its compressed data ends before its end");
    if (libdeflate_crc32(0, out, made) != chunk.crc32) return std::string("its data does not match its CRC");
    return std::nullopt;
}

// A new entry deflated in chunks, inflated chunk by chunk on all usable threads.
void check_chunks(const ArchiveEntry& read, const SavedEntry& written) {
    const std::vector<DeflatedChunk>& chunks = written.chunks;
    std::vector<std::uint64_t> offsets;
    offsets.reserve(chunks.size());
    std::uint64_t compressed = 0, inflated = 0;
    for (const DeflatedChunk& chunk : chunks) {
        offsets.push_back(compressed);
        compressed += chunk.compressed_size;
        inflated += chunk.input_size;
    }
    if (compressed != read.compressed.size() || inflated != read.uncompressed_size)
        fail(written.name, "its chunks do not add up to its sizes");

    ScratchPool pool;
    std::vector<std::optional<std::string>> faults(chunks.size());
    std::exception_ptr failure;
    std::mutex failure_mutex;
    run_tasks(chunks.size(), static_cast<unsigned>(std::min<std::size_t>(usable_threads(), chunks.size())),
              [&](std::size_t k) {
                  try {
                      std::unique_ptr<Scratch> scratch = pool.take();
                      faults[k] = inflate_chunk(*scratch, read.compressed.substr(offsets[k], chunks[k].compressed_size),
                                                chunks[k], k + 1 == chunks.size());
                      pool.give_back(std::move(scratch));
                  } catch (...) {
                      std::lock_guard lock(failure_mutex);
                      if (!failure) failure = std::current_exception();
                  }
              });
    if (failure) std::rethrow_exception(failure);
    std::uint32_t crc = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        if (faults[k])
            fail(written.name, fmt::format("chunk {} of {} (compressed bytes {} to {}): {}", k + 1, chunks.size(),
                                           offsets[k], offsets[k] + chunks[k].compressed_size, *faults[k]));
        crc =
            static_cast<std::uint32_t>(crc32_combine(crc, chunks[k].crc32, static_cast<z_off_t>(chunks[k].input_size)));
    }
    if (crc != read.crc32) fail(written.name, "its data does not match its CRC");
}

// A stored entry, checked where it lies in the file's bytes rather than copied out.
void check_stored(const ArchiveEntry& read) {
    if (read.compressed.size() != read.uncompressed_size)
        fail(read.name, "it is stored, but its size differs from its stored bytes");
    if (libdeflate_crc32(0, read.compressed.data(), read.compressed.size()) != read.crc32)
        fail(read.name, "its data does not match its CRC");
}

// A new entry's content, its size and CRC checked (for a rewritten part, which is small).
std::string inflated(const Archive& archive, const ArchiveEntry& read) {
    try {
        return archive.inflate(read);
    } catch (const Error& error) {
        fail(read.name, reason_of(error.what(), archive.path()));
    }
}

}  // namespace

void check_saved_archive(int fd, const std::string& file, const std::vector<SavedEntry>& entries,
                         std::string_view comment, const std::vector<RewrittenPart>& parts) {
    Archive archive;
    try {
        archive = Archive::read_open_file(fd, file);
    } catch (const Error& error) {
        fail(archive_part, reason_of(error.what(), file));
    }
    if (archive.comment() != comment) fail(archive_part, "its comment is not the one written");
    const std::vector<ArchiveEntry>& read = archive.entries();
    if (read.size() != entries.size())
        fail(archive_part, fmt::format("it holds {} entries, not the {} written", read.size(), entries.size()));
    for (std::size_t i = 0; i < read.size(); ++i) compare_fields(read[i], entries[i], i + 1);

    std::map<std::string_view, const RewrittenPart*> rewritten;
    for (const RewrittenPart& part : parts) rewritten.emplace(part.name, &part);
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ArchiveEntry& entry = read[i];
        const SavedEntry& written = entries[i];
        if (!written.written_anew) {
            if (entry.compressed != written.copied) fail(written.name, "its bytes are not those it was copied from");
            continue;
        }
        const auto part = rewritten.find(written.name);
        if (part == rewritten.end()) {
            if (entry.method == method_deflated && !written.chunks.empty())
                check_chunks(entry, written);
            else if (entry.method == method_stored)
                check_stored(entry);
            else
                (void)inflated(archive, entry);
            continue;
        }
        const std::string text = inflated(archive, entry);
        try {
            part->second->read(text);
        } catch (const Error& error) {
            fail(written.name, error.what());
        }
    }
    for (const RewrittenPart& part : parts)
        if (archive.find(part.name) == nullptr) fail(part.name, "it is missing from the archive");
}

}  // namespace sheetmerge::workbook
