// What kiv needs of its system beyond standard C++, each call with its
// contract; platform-posix.cpp and platform-win32.cpp each implement all of
// it.  A call that fails leaves the system's reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// How a line of a text file ends here: "\n", or "\r\n" on Windows.
extern const std::string_view line_end;

// Opens each closed standard descriptor on the null device, unusable, so
// that no file opened later takes its place; false when it cannot.
bool guard_standard_descriptors();

// Makes a write past the file-size limit fail, not end the process.
void ignore_file_size_signal();

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using os_handle = std::intptr_t;
const os_handle no_handle = -1;

// What open_result_file() did.
enum result_lock {
	result_locked,   // opened a regular file and holds its lock
	result_busy,     // found the lock held by another run; nothing open
	result_unlocked, // opened a regular file whose file system cannot lock
	result_device,   // opened a FIFO or a device, which is not locked
	result_failed,   // could not open it
};

// Opens name to append, creating it, and takes its exclusive lock, waiting
// for it if wait is set; a file renamed, removed or replaced meanwhile is
// let go and name opened again.
result_lock open_result_file(const char *name, bool wait, os_handle &file);

// The last byte of file, or -1 when it is empty or may not be read.
int last_byte(os_handle file);

// Writes n bytes at p at the end of file, setting written to how many went;
// false when not all did (a fault, or a stop signal during a stall).
bool append(os_handle file, const char *p, std::size_t n, std::size_t &written);

// Cuts the last n bytes off file if they are the n at p; false, cutting
// nothing, when they are not or that cannot be told.
bool take_back(os_handle file, const char *p, std::size_t n);

// Writes n bytes at p to standard output; false as append() is.
bool write_console(const char *p, std::size_t n);

// From now on SIGINT, SIGTERM and SIGHUP (Ctrl-C, Ctrl-Break, closing the
// console) are only noted, and a write stalled on its reader gives up
// within a second of one.
void defer_stop_signals();

// The stop signal noted since defer_stop_signals(), or 0.
int stop_signal();

// Ends the process by signal as if it had never been deferred.
[[noreturn]] void end_by_signal(int signal);
