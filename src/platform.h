// What kiv needs of its system beyond standard C++: the standard
// descriptors guarded, the result file opened, locked, appended to and cut
// back through one handle, the console written with every byte counted, and
// the signals that stop a run held off.  platform-posix.cpp and
// platform-win32.cpp each implement all of it.  A call that fails leaves
// the system's reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// How a line of a text file ends here: "\n", or "\r\n" on Windows.
extern const std::string_view line_end;

// Opens each of the standard descriptors that is closed on the null device,
// in a mode in which using it fails, so that no file opened later takes its
// place.  False when that cannot be done.
bool guard_standard_descriptors();

// Lets a write past the file-size limit fail with an error, instead of the
// system ending the process mid-line.
void ignore_file_size_signal();

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using os_handle = std::intptr_t;
const os_handle no_handle = -1;

// What open_result_file() did.
enum result_lock {
	result_locked,   // opened a regular file and holds its lock
	result_busy,     // found the lock held by another run; file is closed
	result_unlocked, // opened a regular file whose file system cannot lock
	result_device,   // opened a FIFO or a device, which is not locked
	result_failed,   // could not open it
};

// Opens name for appending, creating it when missing, and takes its
// exclusive lock, waiting for it only when wait is set.  The lock is kept
// only once name is seen to still name the locked file: one renamed,
// removed or replaced meanwhile is let go, and name opened again.
result_lock open_result_file(const char *name, bool wait, os_handle &file);

// The last byte of file, or -1 when it is empty or cannot be read.
int last_byte(os_handle file);

// Writes the n bytes at p at the end of file, and sets written to how many
// went: all of them, unless it returns false, having failed or given up on
// a stalled reader as write_console() does.
bool append(os_handle file, const char *p, std::size_t n, std::size_t &written);

// Cuts the last n bytes off file if they are the n bytes at p.  False,
// cutting nothing, when they are not or that cannot be told.
bool take_back(os_handle file, const char *p, std::size_t n);

// Writes the n bytes at p to standard output.  False when they did not all
// go, or when a stop signal came while it waited on a stalled reader.
bool write_console(const char *p, std::size_t n);

// From now on SIGINT, SIGTERM and SIGHUP (on Windows, Ctrl-C, Ctrl-Break and
// closing the console) only note that they came, and a console write that
// then waits more than a second gives up; before, they end the run at once.
void defer_stop_signals();

// The stop signal that has come since defer_stop_signals(), or 0.
int stop_signal();

// Ends the process by signal as if it had never been deferred, so that
// whoever started the run sees how it ended.
[[noreturn]] void end_by_signal(int signal);
