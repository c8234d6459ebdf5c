#pragma once

// Where a part's bytes go as they are made, so a large part need not be held whole.

#include <string>
#include <string_view>

namespace sheetmerge {

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void write(std::string_view bytes) = 0;
};

// Collects the bytes into one string.
class StringSink : public ByteSink {
public:
    void write(std::string_view bytes) override { text.append(bytes); }
    std::string text;
};

}  // namespace sheetmerge
