#pragma once

// The few calls of the process, its standard streams and the reading of a file that the layers
// above files/ need, one implementation per system: os_calls_posix.cpp (the POSIX calls) and
// os_calls_win32.cpp (the Win32 wide-character calls; names and texts are UTF-8 everywhere else).
// Only one of them is compiled.
//
// Every call that can fail gives an errno value (on Windows the C runtime's, or the nearest one
// for a system error), so that os_reason() words it. Descriptors are C-runtime ones.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace sheetmerge::os {

// ---- The process

// The words of the command line after the program's name, in UTF-8. POSIX: argv as given. Windows:
// the process's wide command line, split as the C runtime splits it, so that names and header
// texts in any script arrive whatever the code page.
std::vector<std::string> command_line_words(int argc, char** argv);

// Readies the process before anything is read or written. POSIX: SIGPIPE is ignored (a reader
// that went away fails a write, which stops the log and nothing else), so is SIGXFSZ (a write
// beyond the file-size limit fails with EFBIG, so the save cleans up and reports it, where the
// signal would end the process and leave the temporary and the lock file behind). Windows has
// neither signal: a closed pipe and a full disk already fail the write. On both, a standard stream
// that is closed gets the null device opened read-only in its place: writing to it still fails,
// but no file the run opens can take its number, so no log line or message can land in a
// workbook or a temporary. Windows: the standard streams are put in binary mode, so that lines end
// in LF alone, as on Linux.
void prepare_process();

// ---- The standard streams

// Whether `fd` is a terminal (Windows: a console).
bool is_terminal(int fd);
// Writes up to `size` bytes of UTF-8 text to `fd`: returns how many were taken, or -1 with the
// errno value in `error` (EPIPE for a pipe whose reader went away, EAGAIN for a full non-blocking
// one). Bytes go out unchanged, except to a Windows console, which is given the text's characters
// (so that they show whatever its code page); there a character cut by `size` waits for the rest.
long write_text(int fd, const char* data, std::size_t size, int& error);
// Waits until the non-blocking `fd` takes bytes again; false when it never will.
bool wait_writable(int fd);
// Writes all of `text` (and with `newline` a line end after it) to standard output (1) or standard
// error (2), through its stdio stream on POSIX, through write_text on Windows; nothing is reported.
// Allocates nothing, so that it can say that memory ran out.
void write_standard(int fd, std::string_view text, bool newline = false);

// ---- Reading a file

struct OpenedFile {
    int fd = -1;
    int error = 0;        // errno value when fd is -1
    bool folder = false;  // `path` names a folder (fd is -1 on Windows, which opens none)
};
// Opens the file `path` names for reading, in binary mode, not inherited by child processes
// (Windows: by its UTF-16 name, a long one with the prefix the system needs, shared with every
// other reader and writer).
OpenedFile open_for_reading(const std::string& path);
// Whether the open file `fd` is a folder and its size (0 where it has none, as a pipe): 0 or the
// errno value.
int size_of(int fd, bool& folder, std::uint64_t& size);
// Reads up to `size` bytes from where `fd` is; with `offset`, from there and leaving `fd`'s
// position as it was. Returns how many (0 at the end), or -1 with errno set.
long read_some(int fd, void* data, std::size_t size);
long read_at(int fd, void* data, std::size_t size, std::uint64_t offset);
void close_file(int fd);

// ---- Time

// The local time of `moment`, in the time zone the system is set to (TZ where it is set); false
// when the system cannot tell.
bool local_time(std::time_t moment, std::tm& local);

}  // namespace sheetmerge::os
