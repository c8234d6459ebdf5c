// Parallel deflate of one large part: fixed-size chunks are compressed independently with
// libdeflate (the fastest deflate Debian ships, and smaller than zlib at the same level), each
// but the last made open-ended (see deflate_continuation.h), and appended in order. Chunks do not
// share a dictionary, which costs a little size (well under 1% at 1 MiB chunks) and lets every
// chunk be compressed by any thread at any time.

#include "chunked_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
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
#include "deflate_continuation.h"
#include "error.h"
#include "large_memory.h"

namespace sheetmerge::workbook {
namespace {

// The joined stream, grown chunk by chunk in one malloc'd buffer (large ones grow by remapping
// pages, not by copying, and are hinted onto huge pages before the chunks are copied in), with
// the CRC of the input so far and where each chunk lies.
class Assembly {
public:
    void append(const Chunk& chunk) {
        if (size_ + chunk.size > capacity_) grow(size_ + chunk.size);
        std::memcpy(result_.bytes.get() + size_, chunk.bytes.get(), chunk.size);
        size_ += chunk.size;
        result_.crc32 = static_cast<std::uint32_t>(
            crc32_combine(result_.crc32, chunk.crc32, static_cast<z_off_t>(chunk.input_size)));
        result_.chunks.push_back({chunk.size, chunk.input_size, chunk.crc32});
    }

    ChunkedDeflate finish() {
        if (void* shrunk = std::realloc(result_.bytes.get(), size_ > 0 ? size_ : 1)) {
            (void)result_.bytes.release();
            result_.bytes.reset(static_cast<char*>(shrunk));
        }
        result_.size = size_;
        return std::move(result_);
    }

private:
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max(needed, capacity_ * 2);
        void* grown = std::realloc(result_.bytes.get(), capacity);
        if (grown == nullptr) throw std::bad_alloc();
        (void)result_.bytes.release();
        result_.bytes.reset(static_cast<char*>(grown));
        capacity_ = capacity;
        hint_huge_pages(result_.bytes.get(), capacity_);
    }

    ChunkedDeflate result_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

std::size_t chunk_count(std::string_view data) {
    return data.empty() ? 1 : (data.size() + deflate_chunk_size - 1) / deflate_chunk_size;
}

std::string_view chunk_input(std::string_view data, std::size_t index) {
    return data.substr(index * deflate_chunk_size, deflate_chunk_size);
}

// The one engine behind deflate_in_chunks and DeflateStream: chunks are added in stream order,
// compressed by worker threads in any order and appended in stream order. A chunk's input is lent
// (a piece of the caller's buffer, which outlives the engine's work) or owned (cut from a stream's
// bytes, freed once compressed). Workers start at the first chunk that is not the last, so a
// stream of one chunk is compressed on the calling thread. From then on lent chunks are handed to
// them as they come, while of owned ones at most twice as many as workers are in flight: adding
// one more first appends the oldest. Without workers (one thread asked for, or none to be had)
// each chunk is compressed on the calling thread as it is added. The bytes are the same either
// way. A worker's failure is thrown where the chunk it failed on would have been appended; one of
// the calling thread where it happens.
class ChunkEngine {
public:
    ChunkEngine(int level, unsigned threads) : level_(level), threads_(threads) {}

    // Stops the workers; chunks not yet appended are dropped (a stream left unfinished).
    ~ChunkEngine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        workers_.clear();  // joins them
    }

    ChunkEngine(const ChunkEngine&) = delete;
    ChunkEngine& operator=(const ChunkEngine&) = delete;

    // The next chunk, lent: `input` must stay valid until finish() has returned or the engine is gone.
    void add_lent(std::string_view input, bool last) {
        if (on_this_thread(last)) {
            append(compress_here(input, last));
            return;
        }
        queue(Job{std::string(), input, last, std::nullopt}, false);
    }

    // The next chunk, taken from `buffer`, which is left empty: with its room kept when the chunk
    // is compressed here, else with the room of an input a worker has compressed, when there is one.
    void add_owned(std::string& buffer, bool last) {
        if (on_this_thread(last)) {
            append(compress_here(buffer, last));
            buffer.clear();
            return;
        }
        std::string input = std::move(buffer);
        buffer = std::string();
        queue(Job{std::move(input), std::string_view(), last, std::nullopt}, true);
        std::lock_guard lock(mutex_);
        if (!spare_inputs_.empty()) {
            buffer = std::move(spare_inputs_.back());
            spare_inputs_.pop_back();
        }
    }

    // Appends the chunks still in flight and gives the stream; called once, after the last chunk.
    ChunkedDeflate finish() {
        while (!jobs_.empty()) take_front();
        return out_.finish();
    }

private:
    struct Job {
        std::string owned;
        std::string_view lent;
        bool last = false;
        std::optional<Chunk> result;

        std::string_view input() const { return owned.empty() ? lent : std::string_view(owned); }
    };

    // Starts the workers at the first chunk that is not the last; whether the chunk is to be
    // compressed here, as there are none.
    bool on_this_thread(bool last) {
        if (!last && workers_.empty() && threads_ > 1) start();
        return workers_.empty();
    }

    Chunk compress_here(std::string_view input, bool last) {
        if (!compressor_) compressor_.emplace(level_);
        ChunkBuffer output;
        {
            std::lock_guard lock(mutex_);
            output = output_buffer(*compressor_, input.size(), last);
        }
        return compressor_->compress(input, last, std::move(output));
    }

    // A buffer for a chunk's output: one an appended chunk handed back, else a new one, whose pages
    // are first touched when written; room for any chunk, unless it is the last, which needs room
    // for its own input only (so a small part takes a small buffer). Called with the mutex held.
    ChunkBuffer output_buffer(const ChunkCompressor& compressor, std::size_t input_size, bool last) {
        const std::size_t room = compressor.output_room(last ? input_size : deflate_chunk_size);
        if (spare_outputs_.empty() || spare_outputs_.back().room < room)
            return ChunkBuffer{std::make_unique_for_overwrite<unsigned char[]>(room), room};
        ChunkBuffer buffer = std::move(spare_outputs_.back());
        spare_outputs_.pop_back();
        return buffer;
    }

    // Appends a chunk and keeps its buffer for the next one.
    void append(Chunk chunk) {
        out_.append(chunk);
        std::lock_guard lock(mutex_);
        spare_outputs_.push_back(std::move(chunk.bytes));
    }

    // A lent chunk costs nothing to hold but its result; an owned one holds its input, so it waits
    // until fewer than twice as many chunks as workers are in flight.
    void queue(Job job, bool owned) {
        if (owned)
            while (jobs_.size() >= 2 * workers_.size()) take_front();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        work_.notify_one();
    }

    // Up to threads_ workers; when the system refuses a thread, the input is compressed with fewer
    // (or on this thread), which gives the same bytes.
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

    // Waits for the oldest chunk in flight and appends it; rethrows a worker's failure.
    void take_front() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return jobs_.front().result.has_value() || failure_; });
        if (!jobs_.front().result) std::rethrow_exception(failure_);
        Chunk chunk = std::move(*jobs_.front().result);
        jobs_.pop_front();
        ++removed_;
        lock.unlock();
        append(std::move(chunk));
    }

    // A worker's life: compresses queued chunks, freeing each one's owned input, until the engine goes.
    void work() {
        try {
            ChunkCompressor compressor(level_);
            for (;;) {
                Job* job = nullptr;
                ChunkBuffer output;
                {
                    std::unique_lock lock(mutex_);
                    work_.wait(lock, [&] { return stopping_ || taken_ - removed_ < jobs_.size(); });
                    if (stopping_) return;
                    job = &jobs_[taken_++ - removed_];  // a deque keeps its elements in place
                    output = output_buffer(compressor, job->input().size(), job->last);
                }
                Chunk chunk = compressor.compress(job->input(), job->last, std::move(output));
                std::lock_guard lock(mutex_);
                if (!job->owned.empty()) {
                    job->owned.clear();
                    spare_inputs_.push_back(std::move(job->owned));
                }
                job->result = std::move(chunk);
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
    Assembly out_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Job> jobs_;     // in flight, oldest first
    std::size_t taken_ = 0;    // jobs ever taken by a worker
    std::size_t removed_ = 0;  // jobs ever appended and removed
    bool stopping_ = false;
    std::exception_ptr failure_;
    // Buffers kept for reuse, so that their pages are touched once: chunk outputs handed back once
    // appended, owned inputs once compressed. No more than the chunks in flight at once.
    std::vector<ChunkBuffer> spare_outputs_;
    std::vector<std::string> spare_inputs_;
    std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace

ChunkedDeflate deflate_in_chunks(std::string_view data, int level, unsigned threads) {
    const std::size_t count = chunk_count(data);
    ChunkEngine engine(level, static_cast<unsigned>(std::min<std::size_t>(threads, count)));
    for (std::size_t i = 0; i < count; ++i) engine.add_lent(chunk_input(data, i), i + 1 == count);
    return engine.finish();
}

// A stream cuts chunks from the bytes as they arrive; a full chunk is added only when more bytes
// follow, since the last one keeps the end.
class DeflateStream::Impl {
public:
    Impl(int level, unsigned threads) : engine_(level, threads) { buffer_.reserve(deflate_chunk_size); }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            if (buffer_.size() == deflate_chunk_size) {
                engine_.add_owned(buffer_, false);
                buffer_.reserve(deflate_chunk_size);
            }
            const std::size_t taken = std::min(bytes.size(), deflate_chunk_size - buffer_.size());
            buffer_.append(bytes.substr(0, taken));
            bytes.remove_prefix(taken);
        }
    }

    ChunkedDeflate finish() {
        engine_.add_owned(buffer_, true);
        return engine_.finish();
    }

private:
    std::string buffer_;
    ChunkEngine engine_;
};

DeflateStream::DeflateStream(int level, unsigned threads) : impl_(std::make_unique<Impl>(level, threads)) {}
DeflateStream::~DeflateStream() = default;

void DeflateStream::write(std::string_view bytes) {
    impl_->write(bytes);
    input_size_ += bytes.size();
}

ChunkedDeflate DeflateStream::finish() { return impl_->finish(); }

}  // namespace sheetmerge::workbook
