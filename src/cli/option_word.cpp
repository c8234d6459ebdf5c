#include "option_word.h"

#include <algorithm>
#include <vector>

namespace sheetmerge::cli {

namespace {

struct NameAndValue {
    std::string_view name;
    std::optional<std::string> value;
};

NameAndValue split_at_equals(std::string_view word) {
    const auto equals = word.find('=');
    if (equals == std::string_view::npos) {
        return {word, std::nullopt};
    }
    return {word.substr(0, equals), std::string(word.substr(equals + 1))};
}

NotAnOption unrecognized(std::string_view word) { return {"unrecognized argument: '" + std::string(word) + "'"}; }

std::variant<OptionWord, NotAnOption> recognize_long(std::string_view word) {
    auto [name, value] = split_at_equals(word);
    if (name.size() <= 2) {  // "--" or "--=..." names nothing
        return unrecognized(word);
    }
    std::vector<const OptionSpec*> candidates;
    for (const OptionSpec& option : option_table()) {
        if (option.long_form == name) {
            return OptionWord{&option, std::move(value)};
        }
        if (option.long_form.starts_with(name)) {
            candidates.push_back(&option);
        }
    }
    if (candidates.size() == 1) {
        return OptionWord{candidates.front(), std::move(value)};
    }
    if (candidates.empty()) {
        return unrecognized(word);
    }
    std::string problem = "ambiguous option: " + std::string(name) + " could match ";
    for (const OptionSpec* candidate : candidates) {
        problem += std::string(candidate->long_form) + (candidate == candidates.back() ? "" : ", ");
    }
    return NotAnOption{problem};
}

std::variant<OptionWord, NotAnOption> recognize_short(std::string_view word) {
    auto [name, value] = split_at_equals(word);
    for (const OptionSpec& option : option_table()) {
        if (!option.short_form.empty() && option.short_form == name) {
            return OptionWord{&option, std::move(value)};
        }
    }
    for (const OptionSpec& option : option_table()) {
        const bool one_letter = option.short_form.size() == 2;
        if (one_letter && takes_value(option) && word.starts_with(option.short_form)) {
            return OptionWord{&option, std::string(word.substr(2))};
        }
    }
    return unrecognized(word);
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_negative_number(std::string_view word) {
    if (!word.starts_with('-')) {
        return false;
    }
    const std::string_view number = word.substr(1);
    const auto point = number.find('.');
    if (point == std::string_view::npos) {
        return all_digits(number);
    }
    const std::string_view whole = number.substr(0, point);
    return (whole.empty() || all_digits(whole)) && all_digits(number.substr(point + 1));
}

}  // namespace

std::variant<OptionWord, NotAnOption> recognize_option(std::string_view word) {
    if (word.starts_with("--")) {
        return recognize_long(word);
    }
    if (word.starts_with('-')) {
        return recognize_short(word);
    }
    return unrecognized(word);
}

bool is_value_word(std::string_view word) { return !word.starts_with('-') || is_negative_number(word); }

}  // namespace sheetmerge::cli
