#pragma once

#include <stdexcept>
#include <string>

namespace sheetmerge {

// A failure of the run with a message the user can act on (which file, which part, what is wrong).
// It travels up to the entry point, which prints it to the error stream.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends the process with a given status after the run has already reported why on standard output.
class RunStopped {
public:
    explicit RunStopped(int status) : status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace sheetmerge
