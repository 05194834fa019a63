// kiv.exe's system calls, each through one table that a test can make
// fail, as tests/fail_calls.cpp makes a native run's fail and as SQLite's
// Windows layer keeps its calls: this file takes over the names of the
// calls that src/platform-win32.cpp makes and then includes it, so that
// kiv_faults.exe is kiv.exe with its calls counted, and kiv.exe itself is
// built from the same source without any of it.  KIV_FAIL names which
// calls fail, as a comma-separated list of
//
//   KIND:N:ACTION    the Nth call of that kind (counting from 1)
//   KIND:N+:ACTION   the Nth and every later one
//
// where KIND is the call's name (CreateFileA, ReadFile, LockFileEx, ...)
// (or malloc, the C runtime's) and ACTION an error's name (ERROR_DISK_FULL,
// ...) for a call that fails with it; "short" for a ReadFile, WriteFile or
// WriteConsoleW that moves half of what it was asked (at least one unit),
// "nothing" for a ReadFile or WriteFile that moves no byte and says so; "high"
// for a GetFileInformationByHandle whose file index differs in its high
// half, by the bits of its low half, as a file numbered past 2^32 can (an
// index made of the halves folded together shows no difference); "top" for
// one whose index differs in its 64th bit alone (which an index made with
// its high half moved further up loses); "volume" for one on another
// volume, its index the same; "hold" for a call made only once the test
// has done what it must meanwhile: the file "held" is made in the current
// folder, and the call waits until "go" is there (at most a minute); "long"
// for a GetTempPathW whose folder is one character longer than its buffer; or
// "c", "break" or "close" for the console event of Ctrl-C, Ctrl-Break or
// closing the console, which Windows gives on a thread of its own, given just
// before the call is made.
//
// Every failure made is logged to the file KIV_FAIL_LOG names, one line
// each ("WriteFile 3 ERROR_DISK_FULL").  The table's own calls are not
// counted.
//
// usage: KIV_FAIL=SPEC [KIV_FAIL_LOG=FILE] kiv_faults.exe [ARGUMENTS]

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>
// After windows.h, whose types they use.
#include <ntsecapi.h>
#include <shellapi.h>

namespace faults
{

// The calls, by kind: each name the call's own.
#define KIV_CALLS(X)                                                           \
	X(CreateFileA)                                                         \
	X(CreateFileW)                                                         \
	X(GetFileType)                                                         \
	X(GetFileAttributesA)                                                  \
	X(GetFileAttributesW)                                                  \
	X(GetTempFileNameW)                                                    \
	X(GetTempPathW)                                                        \
	X(GetEnvironmentVariableW)                                             \
	X(MultiByteToWideChar)                                                 \
	X(WideCharToMultiByte)                                                 \
	X(CommandLineToArgvW)                                                  \
	X(RtlGenRandom)                                                        \
	X(CloseHandle)                                                         \
	X(DeleteFileW)                                                         \
	X(LockFileEx)                                                          \
	X(UnlockFileEx)                                                        \
	X(GetFileInformationByHandle)                                          \
	X(GetFileSizeEx)                                                       \
	X(ReadFile)                                                            \
	X(SetFileInformationByHandle)                                          \
	X(WriteFile)                                                           \
	X(WriteConsoleW)                                                       \
	X(GetConsoleMode)                                                      \
	X(DuplicateHandle)                                                     \
	X(SetConsoleCtrlHandler)                                               \
	X(CancelSynchronousIo)                                                 \
	X(malloc)

enum kind {
#define KIV_KIND(name) k_##name,
	KIV_CALLS(KIV_KIND)
#undef KIV_KIND
	    kinds
};

const char *const kind_names[kinds] = {
#define KIV_NAME(name) #name,
    KIV_CALLS(KIV_NAME)
#undef KIV_NAME
};

// The errors a test may give, by name.
// clang-format off
#define KIV_ERROR(name) {#name, name}
// clang-format on
const struct {
	const char *name;
	DWORD value;
} error_names[] = {
    KIV_ERROR(ERROR_ACCESS_DENIED),
    KIV_ERROR(ERROR_BROKEN_PIPE),
    KIV_ERROR(ERROR_DIRECTORY),
    KIV_ERROR(ERROR_DISK_FULL),
    KIV_ERROR(ERROR_ENVVAR_NOT_FOUND),
    KIV_ERROR(ERROR_FILE_NOT_FOUND),
    KIV_ERROR(ERROR_FILE_TOO_LARGE),
    KIV_ERROR(ERROR_GEN_FAILURE),
    KIV_ERROR(ERROR_HANDLE_DISK_FULL),
    KIV_ERROR(ERROR_HANDLE_EOF),
    KIV_ERROR(ERROR_INSUFFICIENT_BUFFER),
    KIV_ERROR(ERROR_INVALID_FUNCTION),
    KIV_ERROR(ERROR_INVALID_HANDLE),
    KIV_ERROR(ERROR_INVALID_PARAMETER),
    KIV_ERROR(ERROR_IO_DEVICE),
    KIV_ERROR(ERROR_LOCK_VIOLATION),
    KIV_ERROR(ERROR_NETNAME_DELETED),
    KIV_ERROR(ERROR_NO_DATA),
    KIV_ERROR(ERROR_NO_UNICODE_TRANSLATION),
    KIV_ERROR(ERROR_NOT_ENOUGH_MEMORY),
    KIV_ERROR(ERROR_NOT_SUPPORTED),
    KIV_ERROR(ERROR_OPERATION_ABORTED),
    KIV_ERROR(ERROR_PATH_NOT_FOUND),
    KIV_ERROR(ERROR_SHARING_VIOLATION),
    KIV_ERROR(ERROR_TOO_MANY_OPEN_FILES),
    KIV_ERROR(ERROR_WORKING_SET_QUOTA),
    KIV_ERROR(ERROR_WRITE_PROTECT),
};
#undef KIV_ERROR

enum action {
	a_error,
	a_short,
	a_nothing,
	a_high,
	a_top,
	a_volume,
	a_long,
	a_hold,
	a_event
};

struct rule {
	kind k;
	unsigned long n;
	bool onwards;
	action what;
	DWORD value; // the error, or the console event
	const char *name;
};

rule rules[64];
int rule_count;
unsigned long calls[kinds];
bool ready;

// A test's mistake in KIV_FAIL ends the run at once, so that it cannot
// pass as a run that met no failure.
[[noreturn]] void bad_spec(const char *what)
{
	std::fprintf(stderr, "kiv_faults: KIV_FAIL: %s\n", what);
	std::fflush(stderr);
	ExitProcess(99);
}

bool named(const char *p, std::size_t len, const char *name)
{
	return std::strlen(name) == len && std::strncmp(p, name, len) == 0;
}

void add_rule(const char *p, std::size_t len)
{
	const char *colon = static_cast<const char *>(std::memchr(p, ':', len));
	if (colon == nullptr || rule_count == 64)
		bad_spec(p);
	rule r = {};
	int k = 0;
	while (k < kinds &&
	       !named(p, static_cast<std::size_t>(colon - p), kind_names[k]))
		++k;
	if (k == kinds)
		bad_spec(p);
	r.k = static_cast<kind>(k);
	char *end;
	r.n = std::strtoul(colon + 1, &end, 10);
	r.onwards = *end == '+';
	if (r.onwards)
		++end;
	if (*end != ':' || r.n == 0)
		bad_spec(p);
	r.name = end + 1;
	const std::size_t left = len - static_cast<std::size_t>(r.name - p);
	static const struct {
		const char *name;
		action what;
		DWORD event;
	} actions[] = {{"short", a_short, 0},
		       {"nothing", a_nothing, 0},
		       {"high", a_high, 0},
		       {"top", a_top, 0},
		       {"volume", a_volume, 0},
		       {"long", a_long, 0},
		       {"hold", a_hold, 0},
		       {"c", a_event, CTRL_C_EVENT},
		       {"break", a_event, CTRL_BREAK_EVENT},
		       {"close", a_event, CTRL_CLOSE_EVENT}};
	bool known = false;
	for (const auto &a : actions)
		if (named(r.name, left, a.name)) {
			r.what = a.what;
			r.value = a.event;
			known = true;
		}
	for (const auto &e : error_names)
		if (named(r.name, left, e.name)) {
			r.what = a_error;
			r.value = e.value;
			known = true;
		}
	if (!known)
		bad_spec(p);
	rules[rule_count++] = r;
}

void read_spec()
{
	ready = true;
	const char *spec = std::getenv("KIV_FAIL");
	for (const char *p = spec; p != nullptr && *p != '\0';) {
		const char *comma = std::strchr(p, ',');
		const std::size_t len =
		    comma ? static_cast<std::size_t>(comma - p)
			  : std::strlen(p);
		add_rule(p, len);
		p = comma ? comma + 1 : p + len;
	}
}

void log(kind k, unsigned long n, const char *what, std::size_t len)
{
	const char *name = std::getenv("KIV_FAIL_LOG");
	if (name == nullptr)
		return;
	if (FILE *f = std::fopen(name, "a")) {
		std::fprintf(f, "%s %lu %.*s\n", kind_names[k], n,
			     static_cast<int>(len), what);
		std::fclose(f);
	}
}

// The stop that the console's handler has noted, as the run's own file
// keeps it (defined after it, below).
LONG noted();

// The console's handler, as SetConsoleCtrlHandler() was given it.
PHANDLER_ROUTINE handler;

DWORD WINAPI run_handler(void *event)
{
	return static_cast<DWORD>(handler(
	    static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(event))));
}

// Counts a call of kind k, and gives the rule it meets, if any.
const rule *met(kind k)
{
	if (!ready)
		read_spec();
	const unsigned long n = ++calls[k];
	for (int i = 0; i < rule_count; ++i) {
		const rule &r = rules[i];
		if (r.k == k && (n == r.n || (r.onwards && n > r.n))) {
			log(k, n, r.name, std::strcspn(r.name, ","));
			return &r;
		}
	}
	return nullptr;
}

// Whether the call is failed, with the error set; a console event is
// given first, and the call then made.
bool fails(const rule *r)
{
	if (r == nullptr)
		return false;
	if (r->what == a_event) {
		if (handler == nullptr)
			bad_spec("a console event before any handler is set");
		const HANDLE thread = CreateThread(
		    nullptr, 0, run_handler,
		    reinterpret_cast<void *>(std::uintptr_t{r->value}), 0,
		    nullptr);
		if (thread == nullptr)
			bad_spec("no thread for the console event");
		CloseHandle(thread);
		// Until the handler has seen it, as Windows' own thread would
		// before the call: a bounded wait.
		for (int i = 0; i < 10000 && noted() == 0; ++i)
			Sleep(1);
		return false;
	}
	if (r->what == a_hold) {
		const HANDLE held =
		    CreateFileA("held", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
				FILE_ATTRIBUTE_NORMAL, nullptr);
		if (held == INVALID_HANDLE_VALUE)
			bad_spec("no file held to say the call waits");
		CloseHandle(held);
		for (int i = 0; i < 6000 && GetFileAttributesA("go") ==
						INVALID_FILE_ATTRIBUTES;
		     ++i)
			Sleep(10);
		return false;
	}
	if (r->what != a_error)
		return false;
	SetLastError(r->value);
	return true;
}

} // namespace faults

// Each call, counted and failed as the rules say, and otherwise made.
// The parentheses around a call's name make the system's own.
#define KIV_FAILS(name, failure)                                               \
	do {                                                                   \
		if (faults::fails(faults::met(faults::k_##name)))              \
			return failure;                                        \
	} while (0)

static HANDLE WINAPI fault_CreateFileA(LPCSTR name, DWORD access, DWORD share,
				       LPSECURITY_ATTRIBUTES security,
				       DWORD disposition, DWORD flags,
				       HANDLE model)
{
	KIV_FAILS(CreateFileA, INVALID_HANDLE_VALUE);
	return (CreateFileA)(name, access, share, security, disposition, flags,
			     model);
}

static HANDLE WINAPI fault_CreateFileW(LPCWSTR name, DWORD access, DWORD share,
				       LPSECURITY_ATTRIBUTES security,
				       DWORD disposition, DWORD flags,
				       HANDLE model)
{
	KIV_FAILS(CreateFileW, INVALID_HANDLE_VALUE);
	return (CreateFileW)(name, access, share, security, disposition, flags,
			     model);
}

static DWORD WINAPI fault_GetFileType(HANDLE file)
{
	KIV_FAILS(GetFileType, FILE_TYPE_UNKNOWN);
	return (GetFileType)(file);
}

static DWORD WINAPI fault_GetFileAttributesA(LPCSTR name)
{
	KIV_FAILS(GetFileAttributesA, INVALID_FILE_ATTRIBUTES);
	return (GetFileAttributesA)(name);
}

static DWORD WINAPI fault_GetFileAttributesW(LPCWSTR name)
{
	KIV_FAILS(GetFileAttributesW, INVALID_FILE_ATTRIBUTES);
	return (GetFileAttributesW)(name);
}

static UINT WINAPI fault_GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix,
					  UINT unique, LPWSTR name)
{
	KIV_FAILS(GetTempFileNameW, 0);
	return (GetTempFileNameW)(folder, prefix, unique, name);
}

static DWORD WINAPI fault_GetTempPathW(DWORD room, LPWSTR folder)
{
	const faults::rule *r = faults::met(faults::k_GetTempPathW);
	if (r != nullptr && r->what == faults::a_long)
		return room + 1;
	if (faults::fails(r))
		return 0;
	return (GetTempPathW)(room, folder);
}

static DWORD WINAPI fault_GetEnvironmentVariableW(LPCWSTR name, LPWSTR value,
						  DWORD room)
{
	KIV_FAILS(GetEnvironmentVariableW, 0);
	return (GetEnvironmentVariableW)(name, value, room);
}

static int WINAPI fault_MultiByteToWideChar(UINT page, DWORD flags, LPCCH bytes,
					    int n, LPWSTR wide, int room)
{
	KIV_FAILS(MultiByteToWideChar, 0);
	return (MultiByteToWideChar)(page, flags, bytes, n, wide, room);
}

static int WINAPI fault_WideCharToMultiByte(UINT page, DWORD flags, LPCWCH wide,
					    int n, LPSTR bytes, int room,
					    LPCCH fill, LPBOOL filled)
{
	KIV_FAILS(WideCharToMultiByte, 0);
	return (WideCharToMultiByte)(page, flags, wide, n, bytes, room, fill,
				     filled);
}

static LPWSTR *WINAPI fault_CommandLineToArgvW(LPCWSTR line, int *count)
{
	KIV_FAILS(CommandLineToArgvW, nullptr);
	return (CommandLineToArgvW)(line, count);
}

static BOOLEAN WINAPI fault_RtlGenRandom(PVOID p, ULONG n)
{
	KIV_FAILS(RtlGenRandom, FALSE);
	return (SystemFunction036)(p, n);
}

static BOOL WINAPI fault_CloseHandle(HANDLE handle)
{
	KIV_FAILS(CloseHandle, FALSE);
	return (CloseHandle)(handle);
}

static BOOL WINAPI fault_DeleteFileW(LPCWSTR name)
{
	KIV_FAILS(DeleteFileW, FALSE);
	return (DeleteFileW)(name);
}

static BOOL WINAPI fault_LockFileEx(HANDLE file, DWORD flags, DWORD reserved,
				    DWORD low, DWORD high, LPOVERLAPPED at)
{
	KIV_FAILS(LockFileEx, FALSE);
	return (LockFileEx)(file, flags, reserved, low, high, at);
}

static BOOL WINAPI fault_UnlockFileEx(HANDLE file, DWORD reserved, DWORD low,
				      DWORD high, LPOVERLAPPED at)
{
	KIV_FAILS(UnlockFileEx, FALSE);
	return (UnlockFileEx)(file, reserved, low, high, at);
}

static BOOL WINAPI
fault_GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
	const faults::rule *r =
	    faults::met(faults::k_GetFileInformationByHandle);
	if (faults::fails(r))
		return FALSE;
	const BOOL told = (GetFileInformationByHandle)(file, info);
	if (told && r != nullptr && r->what == faults::a_high)
		info->nFileIndexHigh ^= info->nFileIndexLow;
	if (told && r != nullptr && r->what == faults::a_top)
		info->nFileIndexHigh ^= 0x80000000u;
	if (told && r != nullptr && r->what == faults::a_volume)
		info->dwVolumeSerialNumber ^= 1;
	return told;
}

static BOOL WINAPI fault_GetFileSizeEx(HANDLE file, PLARGE_INTEGER size)
{
	KIV_FAILS(GetFileSizeEx, FALSE);
	return (GetFileSizeEx)(file, size);
}

// What a read or a write of n is asked to move instead, as r says.
static DWORD moved(const faults::rule *r, DWORD n)
{
	if (r != nullptr && r->what == faults::a_short && n > 1)
		return n / 2;
	if (r != nullptr && r->what == faults::a_nothing)
		return 0;
	return n;
}

static BOOL WINAPI fault_ReadFile(HANDLE file, LPVOID p, DWORD n, LPDWORD got,
				  LPOVERLAPPED at)
{
	const faults::rule *r = faults::met(faults::k_ReadFile);
	if (faults::fails(r))
		return FALSE;
	if (moved(r, n) == 0) {
		*got = 0;
		return TRUE;
	}
	return (ReadFile)(file, p, moved(r, n), got, at);
}

static BOOL WINAPI fault_SetFileInformationByHandle(
    HANDLE file, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info, DWORD n)
{
	KIV_FAILS(SetFileInformationByHandle, FALSE);
	return (SetFileInformationByHandle)(file, what, info, n);
}

static BOOL WINAPI fault_WriteFile(HANDLE file, LPCVOID p, DWORD n,
				   LPDWORD went, LPOVERLAPPED at)
{
	const faults::rule *r = faults::met(faults::k_WriteFile);
	if (faults::fails(r))
		return FALSE;
	if (moved(r, n) == 0) {
		*went = 0;
		return TRUE;
	}
	return (WriteFile)(file, p, moved(r, n), went, at);
}

static BOOL WINAPI fault_WriteConsoleW(HANDLE console, const VOID *p, DWORD n,
				       LPDWORD shown, LPVOID reserved)
{
	const faults::rule *r = faults::met(faults::k_WriteConsoleW);
	if (faults::fails(r))
		return FALSE;
	return (WriteConsoleW)(console, p, moved(r, n), shown, reserved);
}

static BOOL WINAPI fault_GetConsoleMode(HANDLE console, LPDWORD mode)
{
	KIV_FAILS(GetConsoleMode, FALSE);
	return (GetConsoleMode)(console, mode);
}

static BOOL WINAPI fault_DuplicateHandle(HANDLE from_process, HANDLE handle,
					 HANDLE to_process, LPHANDLE copy,
					 DWORD access, BOOL inherit,
					 DWORD options)
{
	KIV_FAILS(DuplicateHandle, FALSE);
	return (DuplicateHandle)(from_process, handle, to_process, copy, access,
				 inherit, options);
}

static BOOL WINAPI fault_SetConsoleCtrlHandler(PHANDLER_ROUTINE routine,
					       BOOL add)
{
	KIV_FAILS(SetConsoleCtrlHandler, FALSE);
	if (add)
		faults::handler = routine;
	return (SetConsoleCtrlHandler)(routine, add);
}

static BOOL WINAPI fault_CancelSynchronousIo(HANDLE thread)
{
	KIV_FAILS(CancelSynchronousIo, FALSE);
	return (CancelSynchronousIo)(thread);
}

// The C runtime's, which the platform's file calls as std::malloc: it
// fails as the runtime's does, with errno ENOMEM, whatever error is named.
namespace std
{
static void *fault_malloc(size_t n)
{
	if (faults::fails(faults::met(faults::k_malloc))) {
		errno = ENOMEM;
		return nullptr;
	}
	return (malloc)(n);
}
} // namespace std

#undef KIV_FAILS

// From here on, each call of the platform's file is the table's.
#undef RtlGenRandom
#define KIV_TAKE_OVER(name) fault_##name
#define CreateFileA KIV_TAKE_OVER(CreateFileA)
#define CreateFileW KIV_TAKE_OVER(CreateFileW)
#define GetFileType KIV_TAKE_OVER(GetFileType)
#define GetFileAttributesA KIV_TAKE_OVER(GetFileAttributesA)
#define GetFileAttributesW KIV_TAKE_OVER(GetFileAttributesW)
#define GetTempFileNameW KIV_TAKE_OVER(GetTempFileNameW)
#define GetTempPathW KIV_TAKE_OVER(GetTempPathW)
#define GetEnvironmentVariableW KIV_TAKE_OVER(GetEnvironmentVariableW)
#define MultiByteToWideChar KIV_TAKE_OVER(MultiByteToWideChar)
#define WideCharToMultiByte KIV_TAKE_OVER(WideCharToMultiByte)
#define CommandLineToArgvW KIV_TAKE_OVER(CommandLineToArgvW)
#define RtlGenRandom KIV_TAKE_OVER(RtlGenRandom)
#define CloseHandle KIV_TAKE_OVER(CloseHandle)
#define DeleteFileW KIV_TAKE_OVER(DeleteFileW)
#define LockFileEx KIV_TAKE_OVER(LockFileEx)
#define UnlockFileEx KIV_TAKE_OVER(UnlockFileEx)
#define GetFileInformationByHandle KIV_TAKE_OVER(GetFileInformationByHandle)
#define GetFileSizeEx KIV_TAKE_OVER(GetFileSizeEx)
#define ReadFile KIV_TAKE_OVER(ReadFile)
#define SetFileInformationByHandle KIV_TAKE_OVER(SetFileInformationByHandle)
#define WriteFile KIV_TAKE_OVER(WriteFile)
#define WriteConsoleW KIV_TAKE_OVER(WriteConsoleW)
#define GetConsoleMode KIV_TAKE_OVER(GetConsoleMode)
#define DuplicateHandle KIV_TAKE_OVER(DuplicateHandle)
#define SetConsoleCtrlHandler KIV_TAKE_OVER(SetConsoleCtrlHandler)
#define CancelSynchronousIo KIV_TAKE_OVER(CancelSynchronousIo)
#define malloc KIV_TAKE_OVER(malloc)

#include "../src/platform-win32.cpp"

LONG faults::noted()
{
	return noted_stop;
}
