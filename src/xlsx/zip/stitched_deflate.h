#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "byte_sink.h"
#include "chunked_deflate.h"

namespace sheetmerge::workbook {

// Deflates a part that replaces an original deflated part, reusing the original's compressed
// blocks where the new bytes are the original's: a block inflates to the same bytes wherever the
// bytes it inflates to and the 32 KiB before them are the same, since no back-reference reaches
// further. Bytes reported through write_unchanged() are the original's at that offset; a stretch
// of them carries over the original's blocks and parts of blocks (cut between symbols) from 32 KiB
// into the stretch (or from the original's start) to its end, their bits shifted into place, when
// that is 64 KiB or more; everything else is deflated afresh in
// chunks as DeflateStream deflates it, cut as there at every deflate_chunk_size bytes since the
// last cut and before each reused run. So with nothing reused the bytes are exactly
// DeflateStream's, and they are the same for any thread count.
// The result's chunks are stretches that inflate on their own (each but the last byte-aligned and
// without a final block), as the save's check reads them: a reused run shares a chunk with the
// fresh bytes before it that it may refer back to, and a run carries about `longest_run` bytes at
// most (a block more) before the stretch starts over, so that no chunk is large.
// Throws as DeflateStream.
class StitchedDeflate : public ByteSink {
public:
    // `original` is the raw deflate stream the unchanged bytes were inflated from; it must outlive
    // the object. Its blocks are walked only as far as a stretch long enough to reuse needs.
    StitchedDeflate(std::string_view original, int level, unsigned threads,
                    std::uint64_t longest_run = default_longest_run);
    ~StitchedDeflate() override;
    StitchedDeflate(const StitchedDeflate&) = delete;
    StitchedDeflate& operator=(const StitchedDeflate&) = delete;

    void write(std::string_view bytes) override;
    void write_unchanged(std::string_view bytes, std::uint64_t original_offset) override;
    ChunkedDeflate finish();

    std::uint64_t input_size() const;
    // The input bytes carried by reused blocks, and the compressed bits those came as.
    std::uint64_t reused_input() const;
    std::uint64_t reused_bits() const;

    static constexpr std::uint64_t window = 32768;
    static constexpr std::uint64_t default_longest_run = std::uint64_t{8} << 20;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sheetmerge::workbook
