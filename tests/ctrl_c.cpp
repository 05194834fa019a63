// Stops a run of kiv.exe with Ctrl-C or Ctrl-Break, as a user at its
// console would, for the tests under wine: takes a console of its own,
// starts kiv.exe on it with standard output a file or a pipe that is never
// read, waits until kiv_odp.txt holds lines (and the pipe is full), and
// sends the event to the console; or, with -waiting, sends it once kiv.exe
// has said on standard error (the file err.txt) that it waits; or, with
// -help and -ignoring, once kiv.exe's answer to --help, or its notice of
// an argument it ignores, waits on a full pipe as standard output or
// error.  Prints kiv.exe's exit code in hexadecimal, and on standard error
// how long it took to end; exits with 5 when the event cannot be sent.
//
// usage: ctrl_c.exe c|break OUT|-pipe|-waiting|-help|-ignoring KIV.EXE

#include <cstdio>
#include <cstring>
#include <windows.h>

static LONGLONG size_of(const char *name)
{
	WIN32_FILE_ATTRIBUTE_DATA data;
	if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data))
		return 0;
	return static_cast<LONGLONG>(data.nFileSizeHigh) << 32 |
	       data.nFileSizeLow;
}

int main(int argc, char **argv)
{
	if (argc != 4) {
		std::fprintf(stderr,
			     "usage: ctrl_c.exe c|break "
			     "OUT|-pipe|-waiting|-help|-ignoring KIV.EXE\n");
		return 2;
	}
	const DWORD event = std::strcmp(argv[1], "break") == 0
				? CTRL_BREAK_EVENT
				: CTRL_C_EVENT;
	++argv;
	FreeConsole();
	AllocConsole();

	SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
	HANDLE out, unread = nullptr;
	DWORD pipe_size = 4096;
	const bool waiting = std::strcmp(argv[1], "-waiting") == 0;
	const bool help = std::strcmp(argv[1], "-help") == 0;
	const bool ignoring = std::strcmp(argv[1], "-ignoring") == 0;
	char command[1024];
	std::snprintf(command, sizeof command, "\"%s\"%s", argv[2],
		      help       ? " --help"
		      : ignoring ? " extra"
				 : "");
	HANDLE null = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, 0,
				  &inherited, OPEN_EXISTING, 0, nullptr);
	HANDLE err = null;
	if (waiting) {
		out = null;
		err = CreateFileA("err.txt", GENERIC_WRITE, FILE_SHARE_READ,
				  &inherited, CREATE_ALWAYS,
				  FILE_ATTRIBUTE_NORMAL, nullptr);
	} else if (std::strcmp(argv[1], "-pipe") == 0) {
		if (!CreatePipe(&unread, &out, &inherited, pipe_size))
			return 2;
	} else if (help) {
		pipe_size = 64; // less than the answer
		if (!CreatePipe(&unread, &out, &inherited, pipe_size))
			return 2;
	} else if (ignoring) {
		out = null;
		pipe_size = 16; // less than the notice
		if (!CreatePipe(&unread, &err, &inherited, pipe_size))
			return 2;
	} else {
		out = CreateFileA(argv[1], GENERIC_WRITE, FILE_SHARE_READ,
				  &inherited, CREATE_ALWAYS,
				  FILE_ATTRIBUTE_NORMAL, nullptr);
	}
	STARTUPINFOA start = {};
	start.cb = sizeof start;
	start.dwFlags = STARTF_USESTDHANDLES;
	start.hStdInput = null;
	start.hStdOutput = out;
	start.hStdError = err;
	PROCESS_INFORMATION kiv;
	if (out == INVALID_HANDLE_VALUE ||
	    !CreateProcessA(argv[2], command, nullptr, nullptr, TRUE, 0,
			    nullptr, nullptr, &start, &kiv))
		return 2;
	if (out != null)
		CloseHandle(out);
	if (err != null)
		CloseHandle(err);
	// Ctrl-C is for kiv.exe, not for this program; set after kiv.exe has
	// started, which would take it on.
	SetConsoleCtrlHandler(nullptr, TRUE);

	// A pipe is full once it holds what it was made for: kiv.exe is then
	// held in a write to it.
	const auto full = [&] {
		DWORD queued = 0;
		return unread != nullptr &&
		       PeekNamedPipe(unread, nullptr, 0, nullptr, &queued,
				     nullptr) &&
		       queued >= pipe_size;
	};
	const auto ready = [&] {
		if (waiting)
			return size_of("err.txt") != 0;
		if (help || ignoring)
			return full();
		return size_of("kiv_odp.txt") != 0 &&
		       (unread == nullptr || full());
	};
	for (DWORD waited = 0; !ready(); waited += 2) {
		if (waited > 60000 ||
		    WaitForSingleObject(kiv.hProcess, 2) == WAIT_OBJECT_0)
			return 3; // it ended, or never wrote
	}
	const ULONGLONG sent = GetTickCount64();
	if (!GenerateConsoleCtrlEvent(event, 0)) {
		TerminateProcess(kiv.hProcess, 1);
		return 5;
	}
	if (WaitForSingleObject(kiv.hProcess, 60000) != WAIT_OBJECT_0)
		return 4;
	DWORD code;
	GetExitCodeProcess(kiv.hProcess, &code);
	std::printf("%08lx\n", static_cast<unsigned long>(code));
	std::fprintf(stderr, "ended %llu ms after the event\n",
		     GetTickCount64() - sent);
	if (unread != nullptr)
		CloseHandle(unread);
	return 0;
}
