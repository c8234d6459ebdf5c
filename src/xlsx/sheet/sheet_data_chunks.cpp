#include "sheet_data_chunks.h"

#include <algorithm>
#include <exception>
#include <string_view>

#include "large_memory.h"
#include "parallel_tasks.h"
#include "row_walk.h"
#include "thread_count.h"

namespace sheetmerge::workbook {
namespace {

constexpr std::size_t no_offset = std::string_view::npos;
// Below this the one walk is over before threads would have started well.
constexpr std::size_t min_parallel_bytes = std::size_t{8} << 20;
constexpr std::size_t min_chunk_bytes = std::size_t{1} << 20;
constexpr std::size_t chunks_per_thread = 4;  // so that a slow chunk does not hold the others up

// One chunk's walk, made on a guess about where it starts.
struct Chunk {
    std::size_t start = 0;
    std::vector<RowEntry> rows;
    std::vector<NotedFormula> formulas;
    WalkEnd end;
    std::exception_ptr fault;  // what stopped the walk before its end, if anything
};

// The first row start tag with r that a skim from `from` meets before `limit`, or no_offset. The skim
// may have begun inside other markup, so what it takes for markup may be none: faults it meets only
// mean that no start is found here (the walks report the real ones). It reads nothing past `limit`,
// so that a long comment or CDATA section is not crossed once for every slice it covers.
std::size_t find_chunk_start(std::string_view xml, const SheetMarkup& markup, std::size_t from, std::size_t limit) {
    const std::string_view slice = xml.substr(0, limit);
    try {
        std::size_t position = from;
        xml::TagMark mark;
        while (xml::skim_to_tag(slice, position, mark)) {
            if (mark.is_end_tag || !markup.is_main_tag(slice, mark, markup.row_tag, "row")) continue;
            std::string_view raw;
            if (xml::find_attribute(xml::skim_start_tag(slice, mark).attributes, "r", raw)) return mark.begin;
        }
    } catch (const xml::SyntaxError&) {
    }
    return no_offset;
}

// The chunks' starts: the content's beginning, then one found in each later nominal slice.
std::vector<Chunk> plan_chunks(std::string_view xml, const SheetMarkup& markup, std::size_t content_begin,
                               const RowIndexing& indexing) {
    const std::size_t slices =
        std::max<std::size_t>(1, (xml.size() - content_begin + indexing.chunk_bytes - 1) / indexing.chunk_bytes);
    std::vector<std::size_t> starts(slices, no_offset);
    starts[0] = content_begin;
    run_tasks(slices - 1, indexing.threads, [&](std::size_t i) {
        const std::size_t from = content_begin + (i + 1) * indexing.chunk_bytes;
        starts[i + 1] = find_chunk_start(xml, markup, from, std::min(xml.size(), from + indexing.chunk_bytes));
    });
    std::vector<Chunk> chunks;
    for (const std::size_t start : starts)
        if (start != no_offset) chunks.push_back({start, {}, {}, {}, {}});
    return chunks;
}

void walk_chunk(std::string_view xml, const SheetMarkup& markup, std::string_view sheet_data_name, Chunk& chunk,
                std::size_t stop) {
    FormulaGroups checked;  // faults in formulas show where the walk meets them; the join adds them again
    RowWalk walk(xml, markup, sheet_data_name, chunk.rows, checked, &chunk.formulas);
    std::int64_t previous = 0;
    try {
        chunk.rows.reserve((std::min(stop, xml.size()) - chunk.start) / 256);
        chunk.end = walk.walk(chunk.start, stop, previous);
    } catch (...) {
        chunk.fault = std::current_exception();
    }
}

// Takes the chunks in document order after the walk that the one-thread pass would make.
class ChunkJoin {
public:
    ChunkJoin(std::string_view xml, const SheetMarkup& markup, std::string_view sheet_data_name,
              std::vector<Chunk>& chunks, std::vector<RowEntry>& rows, FormulaGroups& formulas)
        : xml_(xml),
          markup_(markup),
          sheet_data_name_(sheet_data_name),
          chunks_(chunks),
          rows_(rows),
          formulas_(formulas) {}

    std::size_t run();

private:
    std::size_t stop_after(std::size_t chunk) const {
        return chunk + 1 < chunks_.size() ? chunks_[chunk + 1].start : no_offset;
    }
    WalkEnd resume_at(std::size_t chunk);
    WalkEnd take(Chunk& chunk);
    WalkEnd walk_on(std::size_t position, std::size_t stop);

    std::string_view xml_;
    const SheetMarkup& markup_;
    std::string_view sheet_data_name_;
    std::vector<Chunk>& chunks_;
    std::vector<RowEntry>& rows_;
    FormulaGroups& formulas_;
    std::int64_t previous_ = 0;  // the number of the last row taken
};

std::size_t ChunkJoin::run() {
    WalkEnd end = take(chunks_[0]);
    while (!end.sheet_data_closed) {
        const auto next = std::lower_bound(chunks_.begin(), chunks_.end(), end.position,
                                           [](const Chunk& chunk, std::size_t at) { return chunk.start < at; });
        if (next != chunks_.end() && next->start == end.position)
            end = resume_at(static_cast<std::size_t>(next - chunks_.begin()));
        else
            end = walk_on(end.position, next != chunks_.end() ? next->start : no_offset);
    }
    return end.position;
}

// The walk arrived at the chunk's start, a row start tag. The chunk numbered its rows from that
// row's r; that row's own checks against the row before are made here, as the walk would make them.
// The search takes only starts with r; should the checked tag have none, the join walks the chunk.
WalkEnd ChunkJoin::resume_at(std::size_t chunk) {
    const xml::Token start = xml::Scanner(xml_, chunks_[chunk].start).next();
    std::string_view raw;
    if (!start.attribute("r", raw)) return walk_on(chunks_[chunk].start, stop_after(chunk));
    row_number(start, previous_);
    return take(chunks_[chunk]);
}

WalkEnd ChunkJoin::take(Chunk& chunk) {
    for (const NotedFormula& formula : chunk.formulas) formulas_.add(formula.start, formula.row, formula.column);
    rows_.insert(rows_.end(), chunk.rows.begin(), chunk.rows.end());
    if (!chunk.rows.empty()) previous_ = chunk.rows.back().number;
    chunk.rows = {};
    chunk.formulas = {};
    if (chunk.fault) std::rethrow_exception(chunk.fault);
    return chunk.end;
}

WalkEnd ChunkJoin::walk_on(std::size_t position, std::size_t stop) {
    RowWalk walk(xml_, markup_, sheet_data_name_, rows_, formulas_);
    return walk.walk(position, stop, previous_);
}

}  // namespace

RowIndexing row_indexing_for(std::size_t xml_size) {
    const unsigned threads = usable_threads();
    if (threads < 2 || xml_size < min_parallel_bytes) return {};
    return {threads, std::max(min_chunk_bytes, xml_size / (threads * chunks_per_thread))};
}

std::size_t index_rows_in_chunks(std::string_view xml, const SheetMarkup& markup, const xml::Token& start,
                                 const RowIndexing& indexing, std::vector<RowEntry>& rows, FormulaGroups& formulas) {
    RowIndexing within_limits = indexing;  // never more threads than the process can run at once
    within_limits.threads = std::min(indexing.threads, usable_threads());
    std::vector<Chunk> chunks = plan_chunks(xml, markup, start.end, within_limits);
    run_tasks(chunks.size(), within_limits.threads, [&](std::size_t i) {
        walk_chunk(xml, markup, start.name, chunks[i], i + 1 < chunks.size() ? chunks[i + 1].start : no_offset);
    });
    std::size_t found = 0;
    for (const Chunk& chunk : chunks) found += chunk.rows.size();
    reserve_hinted(rows, found);
    return ChunkJoin(xml, markup, start.name, chunks, rows, formulas).run();
}

}  // namespace sheetmerge::workbook
