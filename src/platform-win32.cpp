// platform.h for Windows.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>
// After windows.h, whose types they use.
#include <ntsecapi.h>
#include <shellapi.h>

const std::string_view manual = "README.txt, beside kiv.exe";
const std::string_view native_help_option = "/?";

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

// The errno that the errors kiv can meet stand for, so that messages name
// a fault in the same words everywhere.  A file that another program holds
// open without sharing it, as spreadsheet programs hold what they open, is
// the one fault the POSIX systems have no word for.
int errno_of(unsigned long system_error)
{
	switch (system_error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
	case ERROR_INVALID_DRIVE:
	case ERROR_BAD_NETPATH:
	case ERROR_BAD_NET_NAME:
		return ENOENT;
	case ERROR_ACCESS_DENIED:
		return EACCES;
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return in_use;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	case ERROR_FILENAME_EXCED_RANGE:
	case ERROR_BUFFER_OVERFLOW:
		return ENAMETOOLONG;
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		return ENOSPC;
	case ERROR_FILE_TOO_LARGE:
		return EFBIG;
	case ERROR_WRITE_PROTECT:
		return EROFS;
	case ERROR_TOO_MANY_OPEN_FILES:
		return EMFILE;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_INVALID_HANDLE:
		return EBADF;
	case ERROR_BROKEN_PIPE:
	case ERROR_NO_DATA:
	case ERROR_PIPE_NOT_CONNECTED:
		return EPIPE;
	case ERROR_OPERATION_ABORTED:
		return EINTR;
	case ERROR_CANT_RESOLVE_FILENAME:
		return ELOOP;
	default:
		return EIO;
	}
}

// The words of glibc, where msvcrt.dll has others: "Resource device" for
// EBUSY, which stands for a file in use, "Filename too long", and none for
// a loop of symbolic links.
std::string_view reason_of(int error)
{
	switch (error) {
	case in_use:
		return "in use by another program";
	case ENAMETOOLONG:
		return "File name too long";
	case ELOOP:
		return "Too many levels of symbolic links";
	default:
		return std::strerror(error);
	}
}

static volatile LONG noted_stop;

// errno for the system's last error; a write cancelled after a stop was
// given up as stalled.
static void set_errno()
{
	errno = errno_of(GetLastError());
	if (errno == EINTR && noted_stop != 0)
		errno = ETIMEDOUT;
}

// Windows refuses to open a folder as a file with "access denied".
static void set_errno_of(const char *name)
{
	set_errno();
	const DWORD attributes = GetFileAttributesA(name);
	if (errno == EACCES && attributes != INVALID_FILE_ATTRIBUTES &&
	    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		errno = EISDIR;
}

// The arguments main() is given are in the ANSI code page, which has no
// letters for most of the world's, and which maps some it lacks onto
// ASCII (a full-width hyphen onto -): the wide command line is read instead.
char **arguments(int &argc, char **)
{
	int count;
	wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
	if (wide == nullptr) {
		set_errno();
		return nullptr;
	}
	char **utf8 = static_cast<char **>(
	    std::malloc(static_cast<std::size_t>(count) * sizeof *utf8));
	if (utf8 == nullptr)
		errno = ENOMEM;
	for (int i = 0; utf8 != nullptr && i < count; ++i) {
		const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1,
						  nullptr, 0, nullptr, nullptr);
		utf8[i] = n > 0 ? static_cast<char *>(
				      std::malloc(static_cast<std::size_t>(n)))
				: nullptr;
		if (n > 0 && utf8[i] == nullptr)
			errno = ENOMEM;
		else if (n == 0 ||
			 WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, utf8[i],
					     n, nullptr, nullptr) == 0)
			set_errno();
		else
			continue;
		utf8 = nullptr; // what was taken is the process's till it ends
	}
	LocalFree(wide);
	if (utf8 == nullptr)
		return nullptr;
	argc = count;
	return utf8;
}

static HANDLE handle_of(os_handle file)
{
	return reinterpret_cast<HANDLE>(file);
}

static os_handle os_handle_of(HANDLE handle)
{
	return handle == INVALID_HANDLE_VALUE
		   ? no_handle
		   : reinterpret_cast<os_handle>(handle);
}

os_handle standard_output()
{
	return os_handle_of(GetStdHandle(STD_OUTPUT_HANDLE));
}

os_handle standard_error()
{
	return os_handle_of(GetStdHandle(STD_ERROR_HANDLE));
}

// Sets disk to whether handle is a file on a disk; false, with errno set,
// when the system cannot tell.
static bool on_disk(HANDLE handle, bool &disk)
{
	SetLastError(NO_ERROR);
	const DWORD type = GetFileType(handle);
	if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
		set_errno();
		return false;
	}
	disk = type == FILE_TYPE_DISK;
	return true;
}

static const DWORD share_all =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

os_handle open_to_read(const char *name, bool &regular)
{
	HANDLE handle =
	    CreateFileA(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
			FILE_ATTRIBUTE_NORMAL, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno_of(name);
		return no_handle;
	}
	if (!on_disk(handle, regular)) {
		CloseHandle(handle);
		return no_handle;
	}
	return os_handle_of(handle);
}

// Write access where it is allowed: wine sees the lock of a handle that may
// only append through no other name of the file (a symbolic link), and only
// write access lets a torn line be cut back.  A file that may only be
// appended to, or not read, is still appended to.
os_handle open_to_append(const char *name, bool &regular)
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
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno_of(name);
		return no_handle;
	}
	if (!on_disk(handle, regular)) {
		CloseHandle(handle);
		return no_handle;
	}
	return os_handle_of(handle);
}

// A name in UTF-8 as the system's wide characters, into wide of room
// characters; false when it does not fit.
static bool widened(const char *name, wchar_t *wide, int room)
{
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide,
				room) > 0)
		return true;
	errno =
	    GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : ENOENT;
	return false;
}

// The longest path the wide-character calls take, and the room for it.
static const int longest_path = 32767;

// GetTempFileNameW() says "not a folder" of any folder it cannot use: a
// missing one, or one on a missing drive, is told by looking.
static void set_errno_of_folder(const wchar_t *folder)
{
	const DWORD error = GetLastError();
	if (error == ERROR_DIRECTORY &&
	    GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES)
		set_errno(); // why it cannot be looked at
	else
		errno = errno_of(error);
}

// The wide-character calls, so that a folder named outside the ANSI code
// page (a user profile named in Cyrillic or kanji) is found.  The name
// GetTempFileNameW() makes must fit in MAX_PATH, its own and 14 more.
os_handle open_temporary(const char *folder)
{
	static wchar_t wide_folder[longest_path + 1];
	wchar_t name[MAX_PATH];
	if (!widened(folder, wide_folder, longest_path + 1))
		return no_handle;
	if (std::wcslen(wide_folder) > MAX_PATH - 14) {
		errno = ENAMETOOLONG;
		return no_handle;
	}
	if (GetTempFileNameW(wide_folder, L"kiv", 0, name) == 0) {
		set_errno_of_folder(wide_folder);
		return no_handle;
	}
	HANDLE handle = CreateFileW(
	    name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
	    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno();
		DeleteFileW(name);
	}
	return os_handle_of(handle);
}

// GetTempPathW()'s folder, or where that is longer than it gives, the TMP
// or TEMP it comes from, so that a message can name it.  Windows names one
// always, but for a process whose TMP and TEMP are gone with its profile.
const char *temporary_folder()
{
	static char folder[3 * (longest_path + 1)];
	static wchar_t wide[longest_path + 1];
	const DWORD room = longest_path + 1;
	DWORD len = GetTempPathW(MAX_PATH + 1, wide);
	if (len == 0 || len > MAX_PATH + 1) {
		len = GetEnvironmentVariableW(L"TMP", wide, room);
		if (len == 0 || len >= room)
			len = GetEnvironmentVariableW(L"TEMP", wide, room);
		if (len == 0 || len >= room) {
			errno = ENOENT;
			return nullptr;
		}
	}
	// Without its last backslash, as the user sets TEMP.
	if (len > 3 && wide[len - 1] == L'\\')
		wide[len - 1] = L'\0';
	if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, folder, sizeof folder,
				nullptr, nullptr) == 0) {
		set_errno();
		return nullptr;
	}
	return folder;
}

// RtlGenRandom, advapi32's SystemFunction036, which rand_s() calls too.
bool random_seed(std::uint64_t &seed)
{
	if (RtlGenRandom(&seed, sizeof seed))
		return true;
	set_errno();
	return false;
}

bool close_file(os_handle file)
{
	if (CloseHandle(handle_of(file)))
		return true;
	set_errno();
	return false;
}

// The byte at 2^62: wine maps a Windows lock onto the system's own only
// below 2^63, and Samba likewise.
static OVERLAPPED lock_place()
{
	OVERLAPPED at = {};
	at.OffsetHigh = 0x40000000u;
	return at;
}

lock_outcome lock_file(os_handle file, bool wait)
{
	OVERLAPPED at = lock_place();
	const DWORD flags =
	    LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
	if (LockFileEx(handle_of(file), flags, 0, 1, 0, &at))
		return lock_taken;
	const DWORD error = GetLastError();
	if (!wait && error == ERROR_LOCK_VIOLATION)
		return lock_busy;
	if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION)
		return lock_unsupported;
	set_errno();
	return lock_failed;
}

// The system lets go of a closed handle's locks only when it has the time:
// it is done at once here.
void unlock_file(os_handle file)
{
	OVERLAPPED at = lock_place();
	UnlockFileEx(handle_of(file), 0, 1, 0, &at);
}

bool same_file(os_handle file, const char *name, bool &same)
{
	same = false;
	HANDLE named =
	    CreateFileA(name, FILE_READ_ATTRIBUTES, share_all, nullptr,
			OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (named == INVALID_HANDLE_VALUE) {
		const DWORD error = GetLastError();
		set_errno();
		return error == ERROR_FILE_NOT_FOUND ||
		       error == ERROR_PATH_NOT_FOUND;
	}
	// A pipe or a device has no identity to ask for, and is no file on a
	// disk, as file is.
	bool disk = false;
	const bool kind_told = on_disk(named, disk);
	if (!kind_told || !disk) {
		CloseHandle(named);
		return kind_told;
	}
	BY_HANDLE_FILE_INFORMATION a, b;
	const bool told = GetFileInformationByHandle(handle_of(file), &a) &&
			  GetFileInformationByHandle(named, &b);
	if (!told)
		set_errno();
	same = told && a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
	       a.nFileIndexHigh == b.nFileIndexHigh &&
	       a.nFileIndexLow == b.nFileIndexLow;
	CloseHandle(named);
	return told;
}

// A handle has no mode of appending that can be asked for: cmd's >> opens
// a file for writing at its end.
int appends(os_handle)
{
	return 1;
}

bool facts_of(os_handle file, file_facts &facts)
{
	BY_HANDLE_FILE_INFORMATION info;
	bool disk;
	if (!on_disk(handle_of(file), disk))
		return false;
	if (!disk) {
		facts = {};
		return true;
	}
	if (!GetFileInformationByHandle(handle_of(file), &info)) {
		set_errno();
		return false;
	}
	facts.volume = info.dwVolumeSerialNumber;
	facts.index = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 |
		      info.nFileIndexLow;
	facts.size = static_cast<std::int64_t>(
	    static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 |
	    info.nFileSizeLow);
	facts.modified = static_cast<std::int64_t>(
	    static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime)
		<< 32 |
	    info.ftLastWriteTime.dwLowDateTime);
	return true;
}

std::int64_t file_size(os_handle file)
{
	LARGE_INTEGER size;
	if (GetFileSizeEx(handle_of(file), &size))
		return size.QuadPart;
	set_errno();
	return -1;
}

static DWORD most(std::size_t n)
{
	return static_cast<DWORD>(n < (1u << 30) ? n : 1u << 30);
}

static OVERLAPPED at_offset(std::uint64_t offset)
{
	OVERLAPPED at = {};
	at.Offset = static_cast<DWORD>(offset);
	at.OffsetHigh = static_cast<DWORD>(offset >> 32);
	return at;
}

static long long read_with(HANDLE handle, char *p, std::size_t n,
			   OVERLAPPED *at)
{
	DWORD got;
	if (ReadFile(handle, p, most(n), &got, at))
		return got;
	// A pipe whose writer has gone, and a read past the end of a file.
	if (GetLastError() == ERROR_BROKEN_PIPE ||
	    GetLastError() == ERROR_HANDLE_EOF)
		return 0;
	// A handle that may not read, as POSIX says it.
	if (GetLastError() == ERROR_ACCESS_DENIED) {
		errno = EBADF;
		return -1;
	}
	set_errno();
	return -1;
}

long long read_at(os_handle file, std::int64_t offset, char *p, std::size_t n)
{
	OVERLAPPED at = at_offset(static_cast<std::uint64_t>(offset));
	return read_with(handle_of(file), p, n, &at);
}

long long read_from(os_handle file, char *p, std::size_t n)
{
	return read_with(handle_of(file), p, n, nullptr);
}

bool cut_to(os_handle file, std::int64_t length)
{
	FILE_END_OF_FILE_INFO end = {};
	end.EndOfFile.QuadPart = length;
	if (SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end,
				       sizeof end))
		return true;
	set_errno();
	return false;
}

// What the console handler needs to give up a stalled write: the thread
// that writes, whether it is in a write, and until when that may wait.
static HANDLE main_thread;
static volatile LONG writing;
static volatile LONGLONG stall_deadline;

static void allow_a_second()
{
	InterlockedExchange64(&stall_deadline,
			      static_cast<LONGLONG>(GetTickCount64() + 1000));
}

// The standard handle which, when it is a console, or nullptr.
static HANDLE console_of(DWORD which)
{
	const HANDLE handle = GetStdHandle(which);
	DWORD mode;
	return GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// Whether handle is a console: only a standard handle can be one of the
// handles a run writes to, and each is asked once.
static bool is_console(HANDLE handle)
{
	static const HANDLE output = console_of(STD_OUTPUT_HANDLE);
	static const HANDLE error = console_of(STD_ERROR_HANDLE);
	return handle != nullptr && (handle == output || handle == error);
}

// The most a console is given at once as wide characters: more than any
// trace, message or answer kiv writes.
static const int console_room = 2048;

// A console shows bytes in its own code page, so kiv's UTF-8 goes to it as
// wide characters; went is set to the bytes of UTF-8 it showed.
static BOOL write_to_console(HANDLE handle, const char *p, std::size_t n,
			     DWORD &went)
{
	wchar_t wide[console_room];
	const int count = MultiByteToWideChar(
	    CP_UTF8, 0, p, static_cast<int>(n), wide, console_room);
	DWORD shown;
	if (count == 0 ||
	    !WriteConsoleW(handle, wide, static_cast<DWORD>(count), &shown,
			   nullptr))
		return FALSE;
	went = static_cast<DWORD>(n);
	if (shown < static_cast<DWORD>(count))
		went = static_cast<DWORD>(WideCharToMultiByte(
		    CP_UTF8, 0, wide, static_cast<int>(shown), nullptr, 0,
		    nullptr, nullptr));
	return TRUE;
}

static long long write_with(HANDLE handle, const char *p, std::size_t n,
			    OVERLAPPED *at)
{
	if (noted_stop != 0)
		allow_a_second();
	InterlockedExchange(&writing, 1);
	DWORD went;
	const BOOL done =
	    at == nullptr && n <= console_room && is_console(handle)
		? write_to_console(handle, p, n, went)
		: WriteFile(handle, p, most(n), &went, at);
	InterlockedExchange(&writing, 0);
	if (done)
		return went;
	set_errno();
	return -1;
}

long long write_to(os_handle file, const char *p, std::size_t n)
{
	return write_with(handle_of(file), p, n, nullptr);
}

// The end of the file as where a write goes, as the system itself does for
// a handle that may only append; a pipe or device takes no offset.
long long append_to(os_handle file, const char *p, std::size_t n)
{
	OVERLAPPED at_end = {};
	at_end.Offset = at_end.OffsetHigh = 0xFFFFFFFFu;
	return write_with(handle_of(file), p, n, &at_end);
}

// Until the run defers stops, a stop ends it at once.
static volatile LONG deferring;

// Runs on a thread of its own, and stays: the run ends itself once the
// record under way is done, and a write that waits on a stalled reader
// for a second is given up meanwhile.  Windows ends the process as soon as
// a handler returns from closing the console or logging off.  Every event
// runs a handler of its own: those after the first only stay, so that the
// first stop's second holds.
static BOOL WINAPI note_stop(DWORD event)
{
	if (deferring == 0)
		end_by_signal(SIGINT);
	const LONG first =
	    InterlockedCompareExchange(&noted_stop,
				       event == CTRL_BREAK_EVENT ? SIGBREAK
				       : event == CTRL_C_EVENT   ? SIGINT
								 : SIGTERM,
				       0);
	if (first != 0)
		for (;;)
			Sleep(INFINITE);
	allow_a_second();
	for (;;) {
		Sleep(50);
		if (writing != 0 &&
		    static_cast<LONGLONG>(GetTickCount64()) >= stall_deadline)
			CancelSynchronousIo(main_thread);
	}
}

bool prepare_stop_signals()
{
	if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(),
			    GetCurrentProcess(), &main_thread, 0, FALSE,
			    DUPLICATE_SAME_ACCESS) &&
	    SetConsoleCtrlHandler(note_stop, TRUE))
		return true;
	set_errno();
	return false;
}

bool defer_stop_signals()
{
	InterlockedExchange(&deferring, 1);
	return true;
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
