#include "option_store.h"

#include <type_traits>

#include "whole_number.h"

namespace sheetmerge::cli {

namespace {

std::optional<std::string> store_whole_number(std::int64_t& setting, const OptionSpec& option,
                                              const std::string& value) {
    const auto number = parse_whole_number(value);
    if (const auto* parsed = std::get_if<std::int64_t>(&number)) {
        setting = *parsed;
        return std::nullopt;
    }
    const bool malformed = std::get<WholeNumberError>(number) == WholeNumberError::malformed;
    return "argument " + display_name(option) + ": " +
           (malformed ? "invalid whole number: '" : "whole number out of range: '") + value + "'";
}

}  // namespace

std::optional<std::string> store_value(Args& args, const OptionSpec& option, const std::string& value) {
    return std::visit(
        [&](auto member) -> std::optional<std::string> {
            using Member = decltype(member);
            if constexpr (std::is_same_v<Member, std::string Args::*> ||
                          std::is_same_v<Member, std::optional<std::string> Args::*>) {
                args.*member = value;
            } else if constexpr (std::is_same_v<Member, std::optional<std::vector<std::string>> Args::*>) {
                auto& list = args.*member;
                if (!list) {
                    list.emplace();
                }
                list->push_back(value);
            } else if constexpr (std::is_same_v<Member, std::int64_t Args::*>) {
                return store_whole_number(args.*member, option, value);
            } else {
                static_assert(std::is_same_v<Member, ShowHelp> || std::is_same_v<Member, bool Args::*>);
            }
            return std::nullopt;
        },
        option.target);
}

void set_flag(Args& args, const OptionSpec& option) {
    if (const auto* member = std::get_if<bool Args::*>(&option.target)) {
        args.** member = true;
    }
}

}  // namespace sheetmerge::cli
