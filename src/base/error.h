#pragma once

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace sheetmerge {

// A failure of the run with a message the user can act on (which file, which part, what is wrong).
// It travels up to the entry point, which prints it to the error stream.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Runs `operation` and puts the name of the file it works on in front of any Error's message, for
// faults found where only the part or the cell is known (a malformed part, a cell decoded late).
template <typename Operation>
auto in_file(const std::string& file, Operation&& operation) {
    try {
        return operation();
    } catch (const Error& error) {
        throw Error(fmt::format("File \"{}\": {}", file, error.what()));
    }
}

// Ends the process with a given status after the run has already reported why on standard output.
class RunStopped {
public:
    explicit RunStopped(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace sheetmerge
