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
	static const struct {
		const char *name;
		DWORD error;
		int errno_value;
		const char *reason;
	} errors[] = {
	    {"FILE_NOT_FOUND", ERROR_FILE_NOT_FOUND, ENOENT,
	     "No such file or directory"},
	    {"PATH_NOT_FOUND", ERROR_PATH_NOT_FOUND, ENOENT,
	     "No such file or directory"},
	    {"INVALID_NAME", ERROR_INVALID_NAME, ENOENT,
	     "No such file or directory"},
	    {"BAD_NETPATH", ERROR_BAD_NETPATH, ENOENT,
	     "No such file or directory"},
	    {"ACCESS_DENIED", ERROR_ACCESS_DENIED, EACCES, "Permission denied"},
	    {"SHARING_VIOLATION", ERROR_SHARING_VIOLATION, in_use,
	     "in use by another program"},
	    {"LOCK_VIOLATION", ERROR_LOCK_VIOLATION, in_use,
	     "in use by another program"},
	    // TEMP naming a file.
	    {"DIRECTORY", ERROR_DIRECTORY, ENOTDIR, "Not a directory"},
	    {"FILENAME_EXCED_RANGE", ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG,
	     "File name too long"},
	    {"DISK_FULL", ERROR_DISK_FULL, ENOSPC, "No space left on device"},
	    {"HANDLE_DISK_FULL", ERROR_HANDLE_DISK_FULL, ENOSPC,
	     "No space left on device"},
	    {"FILE_TOO_LARGE", ERROR_FILE_TOO_LARGE, EFBIG, "File too large"},
	    {"WRITE_PROTECT", ERROR_WRITE_PROTECT, EROFS,
	     "Read-only file system"},
	    {"TOO_MANY_OPEN_FILES", ERROR_TOO_MANY_OPEN_FILES, EMFILE,
	     "Too many open files"},
	    {"FILE_EXISTS", ERROR_FILE_EXISTS, EEXIST, "File exists"},
	    {"INVALID_HANDLE", ERROR_INVALID_HANDLE, EBADF,
	     "Bad file descriptor"},
	    {"BROKEN_PIPE", ERROR_BROKEN_PIPE, EPIPE, "Broken pipe"},
	    {"NO_DATA", ERROR_NO_DATA, EPIPE, "Broken pipe"},
	    {"PIPE_NOT_CONNECTED", ERROR_PIPE_NOT_CONNECTED, EPIPE,
	     "Broken pipe"},
	    {"GEN_FAILURE", ERROR_GEN_FAILURE, EIO, "Input/output error"},
	    // kiv says "out of memory" of its own, and a cancelled write was
	    // interrupted.
	    {"NOT_ENOUGH_MEMORY", ERROR_NOT_ENOUGH_MEMORY, ENOMEM, nullptr},
	    {"OUTOFMEMORY", ERROR_OUTOFMEMORY, ENOMEM, nullptr},
	    {"OPERATION_ABORTED", ERROR_OPERATION_ABORTED, EINTR, nullptr},
	};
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
