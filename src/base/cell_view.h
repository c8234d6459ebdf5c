#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "cell_value.h"

namespace sheetmerge {

// A cell's value as CellValue holds it, in 16 bytes and without a copy of its text: a text is a
// view of bytes kept elsewhere (the sheet's XML, its shared strings, a TextArena), valid as long
// as they are. Numbers, truth values and date-times are held inline. value() gives the CellValue
// the view stands for, which compares and renders exactly as the value read would.
class CellView {
public:
    using Kind = CellValue::Kind;

    CellView() = default;  // empty
    static CellView text(std::string_view text) {
        CellView view(Kind::text, text.size());
        view.text_ = text.data();
        return view;
    }
    static CellView integer(std::int64_t value) {
        CellView view(Kind::integer);
        view.integer_ = value;
        return view;
    }
    static CellView real(double value) {
        CellView view(Kind::real);
        view.real_ = value;
        return view;
    }
    static CellView boolean(bool value) {
        CellView view(Kind::boolean);
        view.integer_ = value ? 1 : 0;
        return view;
    }
    static CellView date_time(DateTime value) {
        CellView view(Kind::date_time);
        view.integer_ = value.micros();
        return view;
    }
    // A view of `value`: its text is viewed where the CellValue holds it.
    static CellView of(const CellValue& value);

    Kind kind() const { return static_cast<Kind>(kind_and_size_ >> size_bits); }
    bool is_empty() const { return kind() == Kind::empty; }

    std::string_view as_text() const { return {text_, static_cast<std::size_t>(kind_and_size_ & size_mask)}; }
    std::int64_t as_integer() const { return integer_; }
    double as_real() const { return real_; }
    bool as_boolean() const { return integer_ != 0; }
    DateTime as_date_time() const { return DateTime::from_micros(integer_); }

    // The value viewed, its text copied.
    CellValue value() const;

private:
    static constexpr unsigned size_bits = 56;
    static constexpr std::uint64_t size_mask = (std::uint64_t{1} << size_bits) - 1;

    explicit CellView(Kind kind, std::size_t size = 0)
        : kind_and_size_(static_cast<std::uint64_t>(kind) << size_bits |
                         (static_cast<std::uint64_t>(size) & size_mask)) {}

    union {
        const char* text_;
        std::int64_t integer_ = 0;  // integers, truth values (1, 0), date-times (microseconds)
        double real_;
    };
    std::uint64_t kind_and_size_ = 0;  // Kind::empty is 0
};
static_assert(sizeof(CellView) == 16);

inline CellView CellView::of(const CellValue& value) {
    switch (value.kind()) {
        case Kind::empty:
            return CellView();
        case Kind::text:
            return text(value.as_text());
        case Kind::integer:
            return integer(value.as_integer());
        case Kind::real:
            return real(value.as_real());
        case Kind::boolean:
            return boolean(value.as_boolean());
        case Kind::date_time:
            return date_time(value.as_date_time());
    }
    return CellView();
}

inline CellValue CellView::value() const {
    switch (kind()) {
        case Kind::empty:
            return CellValue();
        case Kind::text:
            return CellValue::text(std::string(as_text()));
        case Kind::integer:
            return CellValue::integer(integer_);
        case Kind::real:
            return CellValue::real(real_);
        case Kind::boolean:
            return CellValue::boolean(integer_ != 0);
        case Kind::date_time:
            return CellValue::date_time(as_date_time());
    }
    return CellValue();
}

}  // namespace sheetmerge
