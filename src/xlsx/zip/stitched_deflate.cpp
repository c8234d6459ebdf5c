// A part deflated from its original's blocks where it kept the original's bytes, and afresh around
// its changes. The decisions are made as the bytes come, in order: a stretch of unchanged bytes is
// fresh up to `window` bytes into it (the map of the original's blocks is walked only when a
// stretch gets that long); from the first symbol boundary there on, the rest of that block (its
// header and its symbols from there), then whole blocks as the stretch covers them, then the start
// of the block the stretch ends in (its header, its symbols up to the last place inside the
// stretch, an end-of-block code) make a run; a stretch inside one block takes its symbols between
// the two places. A run of fewer than least_run bytes is fresh after all. Fresh bytes are
// compressed as chunked_deflate.cpp compresses a chunk, on worker threads, and the pieces are
// joined in order on the calling thread: a fresh chunk byte-aligned, a run as its bits, shifted to
// where it lands (a stored block written anew, as its padding depends on where it starts), a final
// block made not final unless it ends the stream.
#include "stitched_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chunk_compressor.h"
#include "deflate_block_map.h"
#include "deflate_continuation.h"
#include "error.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::uint64_t no_bit = ~std::uint64_t{0};
// The fewest bytes a part of a block carries over: fewer are not worth its header.
constexpr std::uint64_t least_part = 1024;
// The fewest bytes a run carries over: a shorter one is not worth cutting the fresh chunks for, and
// is deflated afresh like the rest (so a sheet changed nearly everywhere gets the chunked bytes).
constexpr std::uint64_t least_run = std::uint64_t{64} << 10;

// A fresh chunk, compressed exactly as chunked_deflate.cpp compresses one (the same compressor,
// so the same bytes).
using Fresh = Chunk;

// Part of an original block with Huffman codes: its header, its bits from `from` to `to` (whole
// symbols), then its end-of-block code when `to` is not the block's end.
struct PartBlock {
    std::uint64_t begin = 0;
    std::uint64_t header_end = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool add_end = false;
    std::uint32_t end_code = 0;
    unsigned end_code_length = 0;

    std::uint64_t bits() const { return header_end - begin + to - from + (add_end ? end_code_length : 0); }
};

// Original blocks carried over: the end of one, whole ones, the start of one.
struct Run {
    std::optional<PartBlock> head;      // a block's symbols from a place on (or up to another)
    std::vector<BlockBoundary> bounds;  // whole blocks, from the start of the first to the end of the last
    std::optional<PartBlock> tail;      // a block's symbols up to a place
    std::uint64_t need_back = 0;        // bytes before it that its blocks may refer back to
    std::uint64_t input_size = 0;
    std::uint32_t crc32 = 0;
};

// The stream as it is joined: whole bytes and the bits of one more.
class BitOutput {
public:
    std::uint64_t bits() const { return std::uint64_t{size_} * 8 + count_; }
    std::size_t bytes() const { return size_; }
    bool aligned() const { return count_ == 0; }

    // `count` (at most 56) bits of `value`, least significant first.
    void put(std::uint64_t value, unsigned count) {
        held_ |= value << count_;
        count_ += count;
        if (count_ < 8) return;
        reserve(size_ + 8);
        while (count_ >= 8) {
            data_.get()[size_++] = static_cast<char>(held_ & 0xFF);
            held_ >>= 8;
            count_ -= 8;
        }
    }

    // Whole bytes, when aligned.
    void put_bytes(const unsigned char* bytes, std::size_t size) {
        reserve(size_ + size);
        if (size > 0) std::memcpy(data_.get() + size_, bytes, size);
        size_ += size;
    }

    // An empty stored block up to the next byte boundary, unless there already.
    void align() {
        if (aligned()) return;
        put(0, 3);  // not final, stored
        if (!aligned()) put(0, 8 - count_);
        static constexpr unsigned char empty[] = {0x00, 0x00, 0xFF, 0xFF};
        put_bytes(empty, sizeof empty);
    }

    // `count` bits of `source` (of `size` bytes) from bit `from` on.
    void copy_bits(const unsigned char* source, std::size_t size, std::uint64_t from, std::uint64_t count) {
        reserve(size_ + static_cast<std::size_t>(count / 8) + 16);
        if (from % 8 == 0 && aligned()) {
            put_bytes(source + from / 8, static_cast<std::size_t>(count / 8));
            from += count / 8 * 8;
            count %= 8;
        }
        while (count > 0) {
            const unsigned take = static_cast<unsigned>(std::min<std::uint64_t>(count, 48));
            put(load(source, size, from) & ((std::uint64_t{1} << take) - 1), take);
            from += take;
            count -= take;
        }
    }

    void set_bit(std::uint64_t at, bool value) {
        const auto mask = static_cast<unsigned char>(1u << (at % 8));
        if (at / 8 < size_) {
            auto& byte = reinterpret_cast<unsigned char&>(data_.get()[at / 8]);
            byte = static_cast<unsigned char>(value ? byte | mask : byte & ~mask);
        } else {
            const std::uint64_t bit = std::uint64_t{1} << (at - std::uint64_t{size_} * 8);
            held_ = value ? held_ | bit : held_ & ~bit;
        }
    }

    // The bytes, the last one padded with zero bits.
    std::unique_ptr<char, decltype(&std::free)> finish(std::size_t& size) {
        if (!aligned()) put(0, 8 - count_);
        if (void* shrunk = std::realloc(data_.get(), size_ > 0 ? size_ : 1)) {
            (void)data_.release();
            data_.reset(static_cast<char*>(shrunk));
        }
        size = size_;
        return std::move(data_);
    }

private:
    // 64 bits of `source` from bit `from` on (zeros past its end).
    static std::uint64_t load(const unsigned char* source, std::size_t size, std::uint64_t from) {
        const std::size_t at = static_cast<std::size_t>(from / 8);
        std::uint64_t word = 0;
        if (std::endian::native == std::endian::little && at + 8 <= size) {
            std::memcpy(&word, source + at, 8);
        } else {
            for (std::size_t i = 0; i < 8 && at + i < size; ++i) word |= std::uint64_t{source[at + i]} << (8 * i);
        }
        return word >> (from % 8);
    }

    void reserve(std::size_t needed) {
        if (needed <= capacity_) return;
        const std::size_t capacity = std::max(needed, capacity_ * 2);
        void* grown = std::realloc(data_.get(), capacity);
        if (grown == nullptr) throw std::bad_alloc();
        (void)data_.release();
        data_.reset(static_cast<char*>(grown));
        capacity_ = capacity;
    }

    std::unique_ptr<char, decltype(&std::free)> data_{nullptr, &std::free};
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::uint64_t held_ = 0;  // the bits after the whole bytes
    unsigned count_ = 0;
};

// The pieces joined in order into one stream, with the stretches that inflate on their own.
class Stitch {
public:
    explicit Stitch(std::string_view original)
        : original_(reinterpret_cast<const unsigned char*>(original.data())), original_size_(original.size()) {}

    void append(const Fresh& fresh) {
        out_.align();  // after a run; the padding ends the chunk before
        start_chunk();
        out_.put_bytes(fresh.bytes.get(), fresh.size);
        add_input(fresh.crc32, fresh.input_size);
        open_final_ = no_bit;
        ends_with_run_ = false;
    }

    void append(const Run& run) {
        if (run.need_back == 0 && out_.aligned())
            start_chunk();
        else
            join_back(run.need_back);
        open_final_ = no_bit;
        if (run.head) append(*run.head);
        std::uint64_t span = no_bit;  // where the blocks not yet copied begin
        const auto copy_span = [&](std::uint64_t end) {
            if (span != no_bit) out_.copy_bits(original_, original_size_, span, end - span);
            span = no_bit;
        };
        for (std::size_t k = 0; k + 1 < run.bounds.size(); ++k) {
            const std::uint64_t begin = run.bounds[k].bit;
            const std::uint64_t end = run.bounds[k + 1].bit;
            const bool final_block = bits_at(begin, 1) != 0;
            if (bits_at(begin + 1, 2) != 0) {
                if (span == no_bit) span = begin;
                if (final_block) open_final_ = out_.bits() + (begin - span);
                continue;
            }
            copy_span(begin);
            // A stored block: its length, its complement and its bytes after the padding.
            const std::size_t at = static_cast<std::size_t>((begin + 3 + 7) / 8);
            const std::size_t length = at + 4 <= original_size_ ? original_[at] | original_[at + 1] << 8 : 0;
            if (at + 4 + length > original_size_ || (at + 4 + length) * 8 != end)
                throw Error("internal error: a stored block of the original does not end where its map says");
            if (length == 0 && !final_block) continue;  // it only padded to a byte boundary
            if (final_block) open_final_ = out_.bits();
            out_.put(0, 3);
            if (!out_.aligned()) out_.put(0, 8 - (out_.bits() % 8));
            out_.put_bytes(original_ + at, 4 + length);
        }
        if (!run.bounds.empty()) copy_span(run.bounds.back().bit);
        if (run.tail) append(*run.tail);
        if (open_final_ != no_bit) out_.set_bit(open_final_, false);
        add_input(run.crc32, run.input_size);
        ends_with_run_ = true;
    }

    bool ends_with_run() const { return ends_with_run_; }

private:
    void append(const PartBlock& part) {
        if (bits_at(part.begin, 1) != 0) open_final_ = out_.bits();
        out_.copy_bits(original_, original_size_, part.begin, part.header_end - part.begin);
        out_.copy_bits(original_, original_size_, part.from, part.to - part.from);
        if (part.add_end) out_.put(part.end_code, part.end_code_length);
    }

public:
    ChunkedDeflate finish() {
        if (ends_with_run_) {
            if (open_final_ != no_bit)
                out_.set_bit(open_final_, true);
            else
                out_.put(0b011, 3 + 7);  // a final empty block of fixed codes: BFINAL, BTYPE 01, end of block
        }
        ChunkedDeflate result;
        result.bytes = out_.finish(result.size);
        for (std::size_t i = 0; i < chunks_.size(); ++i) {
            chunks_[i].compressed_size = (i + 1 < starts_.size() ? starts_[i + 1] : result.size) - starts_[i];
            result.crc32 = static_cast<std::uint32_t>(
                crc32_combine(result.crc32, chunks_[i].crc32, static_cast<z_off_t>(chunks_[i].input_size)));
        }
        result.chunks = std::move(chunks_);
        return result;
    }

private:
    std::uint64_t bits_at(std::uint64_t from, unsigned count) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i) {
            const std::uint64_t bit = from + i;
            if (bit / 8 < original_size_) value |= std::uint64_t{(original_[bit / 8] >> (bit % 8)) & 1u} << i;
        }
        return value;
    }

    void start_chunk() {
        starts_.push_back(out_.bytes());
        chunks_.push_back({});
    }

    // The chunk goes back over the chunks before it until it holds `need` bytes before this point.
    void join_back(std::uint64_t need) {
        if (chunks_.empty()) return start_chunk();
        std::size_t first = chunks_.size() - 1;
        std::uint64_t held = chunks_[first].input_size;
        while (held < need && first > 0) held += chunks_[--first].input_size;
        for (std::size_t i = first + 1; i < chunks_.size(); ++i) {
            chunks_[first].crc32 = static_cast<std::uint32_t>(
                crc32_combine(chunks_[first].crc32, chunks_[i].crc32, static_cast<z_off_t>(chunks_[i].input_size)));
            chunks_[first].input_size += chunks_[i].input_size;
        }
        chunks_.resize(first + 1);
        starts_.resize(first + 1);
    }

    void add_input(std::uint32_t crc, std::uint64_t size) {
        DeflatedChunk& chunk = chunks_.back();
        chunk.crc32 = static_cast<std::uint32_t>(crc32_combine(chunk.crc32, crc, static_cast<z_off_t>(size)));
        chunk.input_size += size;
    }

    const unsigned char* original_;
    std::size_t original_size_;
    BitOutput out_;
    std::vector<DeflatedChunk> chunks_;  // compressed sizes set at the end, from `starts_`
    std::vector<std::size_t> starts_;
    std::uint64_t open_final_ = no_bit;  // the copied final block's BFINAL bit, while it is the last block
    bool ends_with_run_ = false;
};

// Fresh chunks compressed on worker threads and pieces joined in order on the calling thread, as
// chunked_deflate.cpp's engine does: workers start at the first fresh chunk that is not the last,
// at most twice as many fresh chunks as workers are in flight, a worker's failure is thrown where
// its chunk would have been joined. Without workers everything is done as it is added.
class Pieces {
public:
    Pieces(std::string_view original, int level, unsigned threads)
        : level_(level), threads_(threads), stitch_(original) {}

    ~Pieces() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        workers_.clear();
    }

    Pieces(const Pieces&) = delete;
    Pieces& operator=(const Pieces&) = delete;

    void add_fresh(std::string& buffer, bool last) {
        if (!last && workers_.empty() && threads_ > 1) start();
        if (workers_.empty()) {
            if (!compressor_) compressor_.emplace(level_);
            stitch_.append(compressor_->compress(buffer, last));
            buffer.clear();
            return;
        }
        std::string input = std::move(buffer);
        buffer = std::string();
        while (fresh_in_flight_ >= 2 * workers_.size()) take_front();
        {
            std::lock_guard lock(mutex_);
            pieces_.push_back(Piece{std::move(input), last, std::nullopt, std::nullopt});
            todo_.push_back(&pieces_.back());
            ++fresh_in_flight_;
        }
        work_.notify_one();
    }

    void add_run(Run run) {
        if (workers_.empty()) return stitch_.append(run);
        std::lock_guard lock(mutex_);
        pieces_.push_back(Piece{std::string(), false, std::nullopt, std::move(run)});
    }

    bool ends_with_run() {
        if (workers_.empty()) return stitch_.ends_with_run();
        std::lock_guard lock(mutex_);
        return pieces_.empty() ? stitch_.ends_with_run() : pieces_.back().run.has_value();
    }

    ChunkedDeflate finish() {
        while (!pieces_.empty()) take_front();
        return stitch_.finish();
    }

private:
    struct Piece {
        std::string input;
        bool last = false;
        std::optional<Fresh> result;
        std::optional<Run> run;
    };

    void start() {
        for (unsigned t = 0; t < threads_; ++t) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        threads_ = static_cast<unsigned>(workers_.size());
    }

    void take_front() {
        std::unique_lock lock(mutex_);
        Piece& front = pieces_.front();
        done_.wait(lock, [&] { return front.run || front.result || failure_; });
        if (front.run) {
            Run run = std::move(*front.run);
            pieces_.pop_front();
            lock.unlock();
            stitch_.append(run);
            return;
        }
        if (!front.result) std::rethrow_exception(failure_);
        Fresh fresh = std::move(*front.result);
        pieces_.pop_front();
        --fresh_in_flight_;
        lock.unlock();
        stitch_.append(fresh);
    }

    void work() {
        try {
            ChunkCompressor compressor(level_);
            for (;;) {
                Piece* piece = nullptr;
                {
                    std::unique_lock lock(mutex_);
                    work_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
                    if (stopping_) return;
                    piece = todo_.front();  // a deque keeps its elements in place
                    todo_.pop_front();
                }
                Fresh fresh = compressor.compress(piece->input, piece->last);
                std::string().swap(piece->input);
                std::lock_guard lock(mutex_);
                piece->result = std::move(fresh);
                done_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            done_.notify_all();
        }
    }

    int level_;
    unsigned threads_;
    std::optional<ChunkCompressor> compressor_;  // when no worker runs
    Stitch stitch_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Piece> pieces_;  // in flight, oldest first
    std::deque<Piece*> todo_;   // fresh ones no worker took yet
    std::size_t fresh_in_flight_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

class StitchedDeflate::Impl {
public:
    Impl(std::string_view original, int level, unsigned threads, std::uint64_t longest_run)
        : original_(original), longest_run_(longest_run), map_(original), pieces_(original, level, threads) {
        buffer_.reserve(deflate_chunk_size);
    }

    void write(std::string_view bytes) {
        end_stretch();
        fresh(bytes);
    }

    void write_unchanged(std::string_view bytes, std::uint64_t offset) {
        if (bytes.empty()) return;
        if (!in_stretch_ || offset != stretch_end_) {
            end_stretch();
            in_stretch_ = true;
            stretch_start_ = decided_ = stretch_end_ = offset;
        }
        take(bytes);
    }

    ChunkedDeflate finish() {
        end_stretch();
        if (!buffer_.empty() || !pieces_.ends_with_run()) pieces_.add_fresh(buffer_, true);
        return pieces_.finish();
    }

    std::uint64_t input_size = 0;
    std::uint64_t reused_input = 0;
    std::uint64_t reused_bits = 0;

private:
    // The stretch's undecided bytes: `pending_` from `taken_` on, then `more` from `more_taken_` on.
    struct Undecided {
        std::string_view more;
        std::size_t more_taken = 0;
    };

    // The next `count` undecided bytes, a piece at a time.
    template <typename Use>
    void consume(Undecided& u, std::uint64_t count, Use&& use) {
        decided_ += count;
        if (taken_ < pending_.size()) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, pending_.size() - taken_));
            use(std::string_view(pending_).substr(taken_, part));
            taken_ += part;
            count -= part;
        }
        if (count > 0) {
            use(u.more.substr(u.more_taken, static_cast<std::size_t>(count)));
            u.more_taken += static_cast<std::size_t>(count);
        }
    }

    void consume_fresh(Undecided& u, std::uint64_t count) {
        consume(u, count, [&](std::string_view bytes) { fresh(bytes); });
    }

    void consume_run(Undecided& u, std::uint64_t count) {
        consume(u, count, [&](std::string_view bytes) {
            run_.crc32 = libdeflate_crc32(run_.crc32, bytes.data(), bytes.size());
            run_.input_size += bytes.size();
            if (run_.input_size < least_run) {
                run_bytes_.append(bytes);  // kept while the run may yet be too short
            } else {
                std::string().swap(run_bytes_);
            }
        });
    }

    void take(std::string_view bytes) {
        Undecided u{bytes, 0};
        stretch_end_ += bytes.size();
        for (;;) {
            if (!in_run_) {
                const std::uint64_t need =
                    std::max(decided_, stretch_start_ == 0 ? 0 : stretch_start_ + StitchedDeflate::window);
                if (stretch_end_ < need) {
                    consume_fresh(u, stretch_end_ - decided_);
                    break;
                }
                consume_fresh(u, need - decided_);
                // No run shorter than least_run is kept: the map is not asked before one can be.
                if (stretch_end_ < need + least_run) break;
                const std::size_t k = map_.first_from(need);
                if (k == DeflateBlockMap::none) {
                    consume_fresh(u, stretch_end_ - decided_);
                    break;
                }
                const BlockBoundary next = *map_.boundary(k);
                if (next.offset > need) {
                    // The window ends inside block k - 1: its symbols from there on, once the stretch
                    // covers the block; until then its bytes wait.
                    if (stretch_end_ < next.offset) break;
                    const std::optional<SymbolCut> cut = cut_block(original_, *map_.boundary(k - 1), need, true);
                    if (cut && cut->at.offset < next.offset) {
                        consume_fresh(u, cut->at.offset - decided_);
                        start_run(k, next, cut->at.offset);
                        run_.head =
                            PartBlock{map_.boundary(k - 1)->bit, cut->header_end, cut->at.bit, next.bit, false, 0, 0};
                        consume_run(u, next.offset - decided_);
                    } else {
                        consume_fresh(u, next.offset - decided_);
                    }
                }
                if (!in_run_) {
                    if (map_.is_end(k)) {
                        consume_fresh(u, stretch_end_ - decided_);
                        break;
                    }
                    start_run(k, next, next.offset);
                }
            }
            bool full = false;
            while (!(full = run_.input_size >= longest_run_)) {
                const std::optional<BlockBoundary> next = map_.boundary(run_next_ + 1);
                if (!next || next->offset > stretch_end_) break;
                consume_run(u, next->offset - decided_);
                run_.bounds.push_back(*next);
                ++run_next_;
            }
            if (!full) break;
            close_run();
            stretch_start_ = decided_;  // a new run needs its window of fresh bytes again
        }
        // Keep what is still undecided: appended, so that a block's bytes coming in many small
        // pieces are not copied again for each.
        if (taken_ > 0) {
            pending_.erase(0, taken_);
            taken_ = 0;
        }
        pending_.append(u.more.substr(u.more_taken));
    }

    void start_run(std::size_t k, BlockBoundary start, std::uint64_t first_offset) {
        in_run_ = true;
        run_next_ = k;
        run_ = Run{};
        run_.bounds.push_back(start);
        run_first_offset_ = first_offset;
        run_bytes_.clear();
    }

    void close_run() {
        in_run_ = false;
        if (run_.bounds.size() < 2) run_.bounds.clear();
        if (!run_.head && run_.bounds.empty() && !run_.tail) return;  // nothing carried over yet
        if (run_.input_size < least_run) {
            fresh(run_bytes_);
            run_bytes_.clear();
            return;
        }
        run_.need_back = std::min(StitchedDeflate::window, run_first_offset_);
        if (!buffer_.empty()) {
            pieces_.add_fresh(buffer_, false);
            buffer_.reserve(deflate_chunk_size);
        }
        reused_input += run_.input_size;
        if (!run_.bounds.empty()) reused_bits += run_.bounds.back().bit - run_.bounds.front().bit;
        if (run_.head) reused_bits += run_.head->bits();
        if (run_.tail) reused_bits += run_.tail->bits();
        pieces_.add_run(std::move(run_));
        run_ = Run{};
    }

    void end_stretch() {
        if (!in_stretch_) return;
        Undecided none;
        if (in_run_) {
            // The symbols of the block the stretch ends in, up to the last place inside it.
            const std::optional<BlockBoundary> begin = map_.boundary(run_next_);
            if (stretch_end_ >= decided_ + least_part && begin && !map_.is_end(run_next_)) {
                const std::optional<SymbolCut> cut = cut_block(original_, *begin, stretch_end_, false);
                if (cut && cut->at.offset >= decided_ + least_part) {
                    consume_run(none, cut->at.offset - decided_);
                    run_.tail = PartBlock{begin->bit, cut->header_end, cut->header_end,     cut->at.bit,
                                          true,       cut->end_code,   cut->end_code_length};
                }
            }
            close_run();
        } else if (const std::uint64_t need = stretch_start_ == 0 ? 0 : stretch_start_ + StitchedDeflate::window;
                   decided_ == need && stretch_end_ >= need + least_run) {
            // A stretch that ends inside the block its window ends in: the symbols between.
            const std::size_t k = map_.first_from(need);
            const std::optional<BlockBoundary> next = k == DeflateBlockMap::none ? std::nullopt : map_.boundary(k);
            if (next && k > 0 && next->offset > stretch_end_) {
                const BlockBoundary begin = *map_.boundary(k - 1);
                const std::optional<SymbolCut> first = cut_block(original_, begin, need, true);
                const std::optional<SymbolCut> last = cut_block(original_, begin, stretch_end_, false);
                if (first && last && last->at.offset >= first->at.offset + least_part) {
                    consume_fresh(none, first->at.offset - decided_);
                    start_run(k, *next, first->at.offset);
                    run_.head = PartBlock{begin.bit, first->header_end, first->at.bit,         last->at.bit,
                                          true,      first->end_code,   first->end_code_length};
                    consume_run(none, last->at.offset - decided_);
                    close_run();
                }
            }
        }
        consume_fresh(none, pending_.size() - taken_);
        pending_.clear();
        taken_ = 0;
        in_stretch_ = false;
    }

    // Fresh bytes, cut into chunks as DeflateStream cuts them: a full chunk is added only when more
    // bytes follow, as the last one keeps the end.
    void fresh(std::string_view bytes) {
        while (!bytes.empty()) {
            if (buffer_.size() == deflate_chunk_size) {
                pieces_.add_fresh(buffer_, false);
                buffer_.reserve(deflate_chunk_size);
            }
            const std::size_t part = std::min(bytes.size(), deflate_chunk_size - buffer_.size());
            buffer_.append(bytes.substr(0, part));
            bytes.remove_prefix(part);
        }
    }

    std::string_view original_;
    std::uint64_t longest_run_;
    DeflateBlockMap map_;
    bool in_stretch_ = false;
    std::uint64_t stretch_start_ = 0;  // a run starts a window after it, or anywhere when it is 0
    std::uint64_t stretch_end_ = 0;
    std::uint64_t decided_ = 0;  // the stretch's bytes before it are fresh or in the run
    std::string pending_;
    std::size_t taken_ = 0;
    bool in_run_ = false;
    std::size_t run_next_ = 0;  // the boundary the run has reached
    std::uint64_t run_first_offset_ = 0;
    std::string run_bytes_;  // the run's bytes while it is shorter than least_run
    Run run_;
    std::string buffer_;  // fresh bytes not yet a chunk
    Pieces pieces_;       // last: its workers stop before the rest goes
};

StitchedDeflate::StitchedDeflate(std::string_view original, int level, unsigned threads, std::uint64_t longest_run)
    : impl_(std::make_unique<Impl>(original, level, threads, longest_run)) {}
StitchedDeflate::~StitchedDeflate() = default;

void StitchedDeflate::write(std::string_view bytes) {
    impl_->write(bytes);
    impl_->input_size += bytes.size();
}

void StitchedDeflate::write_unchanged(std::string_view bytes, std::uint64_t original_offset) {
    impl_->write_unchanged(bytes, original_offset);
    impl_->input_size += bytes.size();
}

ChunkedDeflate StitchedDeflate::finish() { return impl_->finish(); }
std::uint64_t StitchedDeflate::input_size() const { return impl_->input_size; }
std::uint64_t StitchedDeflate::reused_input() const { return impl_->reused_input; }
std::uint64_t StitchedDeflate::reused_bits() const { return impl_->reused_bits; }

}  // namespace sheetmerge::workbook
