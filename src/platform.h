// What kiv needs of its system beyond standard C++: guarding the standard
// descriptors, locking and cutting back the result file, and holding off
// the signals that stop a run.  platform-posix.cpp and platform-win32.cpp
// each implement all of it.
#pragma once

#include <cstdint>

// How a line of a text file ends here: "\n", or "\r\n" on Windows.
extern const char line_end[];

// Opens each of the standard descriptors that is closed on the null device,
// in a mode in which using it fails, so that no file opened later takes its
// place.  False when that cannot be done.
bool guard_standard_descriptors();

// Lets a write past the file-size limit fail with an error, instead of the
// system ending the process mid-line.
void ignore_file_size_signal();

// What open_result_file() found.
enum result_file_state {
	result_locked,   // a regular file, locked by this run
	result_busy,     // a regular file whose lock another run holds
	result_unlocked, // a regular file whose file system cannot lock
	result_special,  // not a regular file, or none that could be opened
};

// Opens name, creating it when missing, on a handle of its own beside the
// stream that appends to it, and takes its exclusive lock without waiting.
// Only a regular file is opened; nothing here blocks on a FIFO or device.
result_file_state open_result_file(const char *name);

// Waits for the lock that open_result_file() found busy.  False when the
// system then could not lock after all.
bool wait_for_result_lock();

// The size of the file open_result_file() opened, or -1 when unknown.
std::int64_t result_file_size();

// The last byte of that file, or -1 when it is empty or cannot be read.
int result_last_byte();

// Cuts that file back to length bytes.
bool cut_result_file(std::int64_t length);

// From now on SIGINT, SIGTERM and SIGHUP (on Windows, Ctrl-C, Ctrl-Break and
// closing the console) only note that they came; before, they end the run
// at once.
void defer_stop_signals();

// The stop signal that has come since defer_stop_signals(), or 0.
int stop_signal();

// Ends the process by signal as if it had never been deferred, so that
// whoever started the run sees how it ended.
[[noreturn]] void end_by_signal(int signal);
