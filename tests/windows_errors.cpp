// The Windows errors kiv can meet, each with the errno it stands for and
// the words a message gives it, as the native build has them: run under
// wine by the test suite (WindowsErrors.InTheNativeWords).  Prints each
// error that differs, and exits with 1 if any does.
//
// usage: windows_errors.exe

#include "../src/platform.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <windows.h>

int main()
{
	// One row an error: its name, the errno it stands for, and the words
	// a message gives it, where kiv gives the system's.
	// clang-format off
#define ROW(error, errno_value, reason) {#error, ERROR_##error, errno_value, reason}
	// clang-format on
	static const struct {
		const char *name;
		DWORD error;
		int errno_value;
		const char *reason;
	} errors[] = {
	    ROW(FILE_NOT_FOUND, ENOENT, "No such file or directory"),
	    ROW(PATH_NOT_FOUND, ENOENT, "No such file or directory"),
	    ROW(INVALID_NAME, ENOENT, "No such file or directory"),
	    ROW(INVALID_DRIVE, ENOENT, "No such file or directory"),
	    ROW(BAD_NETPATH, ENOENT, "No such file or directory"),
	    ROW(BAD_NET_NAME, ENOENT, "No such file or directory"),
	    ROW(ACCESS_DENIED, EACCES, "Permission denied"),
	    ROW(SHARING_VIOLATION, in_use, "in use by another program"),
	    ROW(LOCK_VIOLATION, in_use, "in use by another program"),
	    // TEMP naming a file.
	    ROW(DIRECTORY, ENOTDIR, "Not a directory"),
	    ROW(FILENAME_EXCED_RANGE, ENAMETOOLONG, "File name too long"),
	    ROW(BUFFER_OVERFLOW, ENAMETOOLONG, "File name too long"),
	    ROW(DISK_FULL, ENOSPC, "No space left on device"),
	    ROW(HANDLE_DISK_FULL, ENOSPC, "No space left on device"),
	    ROW(FILE_TOO_LARGE, EFBIG, "File too large"),
	    ROW(WRITE_PROTECT, EROFS, "Read-only file system"),
	    ROW(TOO_MANY_OPEN_FILES, EMFILE, "Too many open files"),
	    ROW(FILE_EXISTS, EEXIST, "File exists"),
	    ROW(ALREADY_EXISTS, EEXIST, "File exists"),
	    ROW(INVALID_HANDLE, EBADF, "Bad file descriptor"),
	    ROW(WRITE_FAULT, EIO, "Input/output error"),
	    ROW(BROKEN_PIPE, EPIPE, "Broken pipe"),
	    ROW(NO_DATA, EPIPE, "Broken pipe"),
	    ROW(PIPE_NOT_CONNECTED, EPIPE, "Broken pipe"),
	    ROW(GEN_FAILURE, EIO, "Input/output error"),
	    // A loop of symbolic links, as wine finds one on the host.
	    ROW(CANT_RESOLVE_FILENAME, ELOOP,
		"Too many levels of symbolic links"),
	    // kiv says "out of memory" of its own, and a cancelled write was
	    // interrupted.
	    ROW(NOT_ENOUGH_MEMORY, ENOMEM, nullptr),
	    ROW(OUTOFMEMORY, ENOMEM, nullptr),
	    ROW(OPERATION_ABORTED, EINTR, nullptr),
	};
#undef ROW
	int differ = 0;
	for (const auto &e : errors) {
		const int got = errno_of(e.error);
		const std::string words(reason_of(got));
		if (got != e.errno_value ||
		    (e.reason != nullptr && words != e.reason)) {
			std::printf("ERROR_%s: errno %d (%s), not %d (%s)\n",
				    e.name, got, words.c_str(), e.errno_value,
				    e.reason != nullptr ? e.reason : "");
			++differ;
		}
	}
	return differ == 0 ? 0 : 1;
}
