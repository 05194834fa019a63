// platform.h for Windows.

#include "platform.h"

#include <csignal>
#include <windows.h>

const char line_end[] = "\r\n";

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

// A handle of our own, shared with the runtime's, which appends.  The lock
// stands far beyond any real data, so that it never keeps anyone from
// reading or writing the file; the system drops it when the process ends.
static HANDLE result = INVALID_HANDLE_VALUE;

static result_file_state lock_result(DWORD flags)
{
	OVERLAPPED at = {};
	at.OffsetHigh = 0x80000000u; // 2^63
	if (LockFileEx(result, LOCKFILE_EXCLUSIVE_LOCK | flags, 0, 1, 0, &at))
		return result_locked;
	return GetLastError() == ERROR_LOCK_VIOLATION ? result_busy
						      : result_unlocked;
}

result_file_state open_result_file(const char *name)
{
	result =
	    CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
			FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
			nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (result == INVALID_HANDLE_VALUE)
		return result_special;
	if (GetFileType(result) != FILE_TYPE_DISK) {
		CloseHandle(result);
		result = INVALID_HANDLE_VALUE;
		return result_special;
	}
	return lock_result(LOCKFILE_FAIL_IMMEDIATELY);
}

bool wait_for_result_lock()
{
	return lock_result(0) == result_locked;
}

std::int64_t result_file_size()
{
	LARGE_INTEGER size;
	return GetFileSizeEx(result, &size) ? size.QuadPart : -1;
}

int result_last_byte()
{
	const std::int64_t size = result_file_size();
	if (size <= 0)
		return -1;
	OVERLAPPED at = {};
	at.Offset = static_cast<DWORD>(size - 1);
	at.OffsetHigh = static_cast<DWORD>((size - 1) >> 32);
	unsigned char last;
	DWORD got;
	if (!ReadFile(result, &last, 1, &got, &at) || got != 1)
		return -1;
	return last;
}

bool cut_result_file(std::int64_t length)
{
	LARGE_INTEGER at;
	at.QuadPart = length;
	return SetFilePointerEx(result, at, nullptr, FILE_BEGIN) &&
	       SetEndOfFile(result);
}

static volatile LONG noted_stop;

static BOOL WINAPI note_stop(DWORD event)
{
	InterlockedExchange(&noted_stop, event == CTRL_BREAK_EVENT ? SIGBREAK
					 : event == CTRL_C_EVENT   ? SIGINT
								   : SIGTERM);
	// Windows ends the process as soon as a handler returns from these:
	// hold it off while the record under way is finished.
	if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
		Sleep(INFINITE);
	return TRUE;
}

void defer_stop_signals()
{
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
