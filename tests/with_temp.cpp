// Runs kiv.exe in the current folder with its temporary folder set to
// FOLDER, as a user's TEMP and TMP would set it, for the tests under wine,
// whose own environment wine replaces with its registry's: any folder, one
// named outside the ANSI code page, one that is missing or on a missing
// drive, one longer than a path may be.  kiv.exe gets this program's
// standard handles; where they are a console, its code page is made 437,
// the OEM code page that a console of a US Windows has, as wine's, in a
// locale of UTF-8, does not.  Exits with kiv.exe's exit code; with 1,
// saying nothing, when kiv.exe cannot be started, as wine's own failed
// starts end, so that tests/retry-failed-start tries it again; or with 2
// when FOLDER cannot be set.  A FOLDER of @NAME is the environment variable
// NAME's value, for one longer than a command line may be.
//
// usage: with_temp.exe FOLDER KIV.EXE

#include <cstdio>
#include <windows.h>

int main()
{
	int argc;
	wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
	if (argv == nullptr || argc != 3) {
		std::fprintf(stderr, "usage: with_temp.exe FOLDER KIV.EXE\n");
		return 2;
	}
	// The longest a variable may hold, and its NUL.
	static wchar_t named[32768];
	const DWORD room = sizeof named / sizeof *named;
	const wchar_t *folder = argv[1];
	if (folder[0] == L'@') {
		const DWORD n =
		    GetEnvironmentVariableW(folder + 1, named, room);
		if (n == 0 || n >= room)
			return 2;
		folder = named;
	}
	STARTUPINFOW start = {};
	start.cb = sizeof start;
	SetConsoleOutputCP(437);
	PROCESS_INFORMATION kiv;
	if (!SetEnvironmentVariableW(L"TMP", folder) ||
	    !SetEnvironmentVariableW(L"TEMP", folder))
		return 2;
	if (!CreateProcessW(argv[2], nullptr, nullptr, nullptr, TRUE, 0,
			    nullptr, nullptr, &start, &kiv))
		return 1;
	WaitForSingleObject(kiv.hProcess, INFINITE);
	DWORD code = 2;
	GetExitCodeProcess(kiv.hProcess, &code);
	return static_cast<int>(code);
}
