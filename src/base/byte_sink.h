#pragma once

// Where a part's bytes go as they are made, so a large part need not be held whole.

#include <cstdint>
#include <string>
#include <string_view>

namespace sheetmerge {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
    // The same for bytes copied unchanged from the original of the part being written (the bytes it
    // was read from), starting at `original_offset` there: a sink that can use the original's own
    // encoding of them may; any other just writes them.
    virtual void write_unchanged(std::string_view bytes, std::uint64_t original_offset) {
        (void)original_offset;
        write(bytes);
    }
};

// Collects the bytes into one string.
class StringSink : public ByteSink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

}  // namespace sheetmerge
