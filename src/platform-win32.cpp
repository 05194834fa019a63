// platform.h for Windows.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <windows.h>

const std::string_view line_end = "\r\n";

// The C runtime keeps descriptors 0 to 2 for the standard streams even when
// they have no handle, so no file opened later can take their place; a
// write to a missing one fails.
bool guard_standard_descriptors()
{
	return true;
}

// Windows has no such signal: a write past a quota fails as it is.
void ignore_file_size_signal()
{
}

// The C runtime's errno for the system's last error, so that messages name
// a fault in the same words everywhere.
static void set_errno()
{
	switch (GetLastError()) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
		errno = ENOENT;
		break;
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		errno = EACCES;
		break;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		errno = ENOSPC;
		break;
	case ERROR_FILE_TOO_LARGE:
		errno = EFBIG;
		break;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		errno = ENOMEM;
		break;
	case ERROR_INVALID_HANDLE:
		errno = EBADF;
		break;
	case ERROR_BROKEN_PIPE:
	case ERROR_NO_DATA:
	case ERROR_PIPE_NOT_CONNECTED:
		errno = EPIPE;
		break;
	case ERROR_OPERATION_ABORTED:
		errno = EINTR;
		break;
	default:
		errno = EIO;
	}
}

static HANDLE handle_of(os_handle file)
{
	return reinterpret_cast<HANDLE>(file);
}

static volatile LONG noted_stop;

// A regular file that open_result_file() opened: every write to it names
// the end of the file as where it goes, as the system itself does for a
// handle that may only append, so that it appends however it was opened.
static HANDLE appending;

static bool write_all(HANDLE handle, const char *p, std::size_t n,
		      std::size_t &written)
{
	written = 0;
	while (written < n) {
		OVERLAPPED at_end = {};
		at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFFu;
		const std::size_t most = 1u << 30;
		DWORD went;
		if (!WriteFile(handle, p + written,
			       static_cast<DWORD>(
				   n - written < most ? n - written : most),
			       &went,
			       handle == appending ? &at_end : nullptr)) {
			set_errno();
			return false;
		}
		if (went == 0) {
			errno = EIO;
			return false;
		}
		written += went;
	}
	return true;
}

static const DWORD share_all =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Write access where it is allowed: wine sees the lock of a handle that may
// only append through no other name of the file (a symbolic link), and only
// write access lets a torn line be cut back.  Read access is for the look
// at the last byte.  A file that may only be appended to, or not read, is
// still locked as far as the system allows, and appended to.
static HANDLE open_appending(const char *name)
{
	const DWORD tries[] = {
	    GENERIC_READ | GENERIC_WRITE, GENERIC_READ | FILE_APPEND_DATA,
	    FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE};
	HANDLE handle = INVALID_HANDLE_VALUE;
	for (DWORD access : tries) {
		handle =
		    CreateFileA(name, access, share_all, nullptr, OPEN_ALWAYS,
				FILE_ATTRIBUTE_NORMAL, nullptr);
		if (handle != INVALID_HANDLE_VALUE ||
		    GetLastError() != ERROR_ACCESS_DENIED)
			break;
	}
	return handle;
}

static bool still_named(HANDLE held, const char *name)
{
	HANDLE named =
	    CreateFileA(name, FILE_READ_ATTRIBUTES, share_all, nullptr,
			OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (named == INVALID_HANDLE_VALUE)
		return false;
	BY_HANDLE_FILE_INFORMATION a, b;
	const bool same = GetFileInformationByHandle(held, &a) &&
			  GetFileInformationByHandle(named, &b) &&
			  a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
			  a.nFileIndexHigh == b.nFileIndexHigh &&
			  a.nFileIndexLow == b.nFileIndexLow;
	CloseHandle(named);
	return same;
}

result_lock open_result_file(const char *name, bool wait, os_handle &file)
{
	for (;;) {
		HANDLE handle = open_appending(name);
		if (handle == INVALID_HANDLE_VALUE) {
			set_errno();
			return result_failed;
		}
		file = reinterpret_cast<os_handle>(handle);
		if (GetFileType(handle) != FILE_TYPE_DISK)
			return result_device;
		appending = handle;
		// The lock stands far beyond any real data, so that it never
		// keeps anyone from reading or writing the file; the system
		// drops it when the process ends.
		OVERLAPPED at = {};
		at.OffsetHigh = 0x80000000u; // 2^63
		const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK |
				    (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
		if (!LockFileEx(handle, flags, 0, 1, 0, &at)) {
			if (GetLastError() != ERROR_LOCK_VIOLATION)
				return result_unlocked;
			CloseHandle(handle);
			return result_busy;
		}
		if (still_named(handle, name))
			return result_locked;
		CloseHandle(handle);
	}
}

// Reads n bytes at offset of a synchronous handle.
static bool read_at(HANDLE handle, std::int64_t offset, char *p, DWORD n)
{
	OVERLAPPED at = {};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	DWORD got;
	return ReadFile(handle, p, n, &got, &at) && got == n;
}

int last_byte(os_handle file)
{
	LARGE_INTEGER size;
	char last;
	if (!GetFileSizeEx(handle_of(file), &size) || size.QuadPart <= 0 ||
	    !read_at(handle_of(file), size.QuadPart - 1, &last, 1))
		return -1;
	return static_cast<unsigned char>(last);
}

bool append(os_handle file, const char *p, std::size_t n, std::size_t &written)
{
	return write_all(handle_of(file), p, n, written);
}

bool take_back(os_handle file, const char *p, std::size_t n)
{
	HANDLE handle = handle_of(file);
	char tail[64];
	LARGE_INTEGER size;
	if (n > sizeof tail || GetFileType(handle) != FILE_TYPE_DISK ||
	    !GetFileSizeEx(handle, &size) ||
	    size.QuadPart < static_cast<LONGLONG>(n))
		return false;
	const LONGLONG kept = size.QuadPart - static_cast<LONGLONG>(n);
	if (!read_at(handle, kept, tail, static_cast<DWORD>(n)) ||
	    std::memcmp(tail, p, n) != 0)
		return false;
	FILE_END_OF_FILE_INFO end;
	end.EndOfFile.QuadPart = kept;
	return SetFileInformationByHandle(handle, FileEndOfFileInfo, &end,
					  sizeof end);
}

bool write_console(const char *p, std::size_t n)
{
	std::size_t written;
	return write_all(GetStdHandle(STD_OUTPUT_HANDLE), p, n, written);
}

static HANDLE main_thread;

// Runs on a thread of its own.  The run ends itself once the record under
// way is done; a console write that is still waiting on a stalled reader a
// second later is given up.
static BOOL WINAPI note_stop(DWORD event)
{
	InterlockedExchange(&noted_stop, event == CTRL_BREAK_EVENT ? SIGBREAK
					 : event == CTRL_C_EVENT   ? SIGINT
								   : SIGTERM);
	Sleep(1000);
	CancelSynchronousIo(main_thread);
	// Windows ends the process as soon as a handler returns from
	// closing the console or logging off.
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		Sleep(INFINITE);
	return TRUE;
}

void defer_stop_signals()
{
	DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
			GetCurrentProcess(), &main_thread, 0, FALSE,
			DUPLICATE_SAME_ACCESS);
	SetConsoleCtrlHandler(note_stop, TRUE);
}

int stop_signal()
{
	return static_cast<int>(noted_stop);
}

// The status a console program stopped by Ctrl-C ends with.
void end_by_signal(int)
{
	TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
	ExitProcess(STATUS_CONTROL_C_EXIT);
}
