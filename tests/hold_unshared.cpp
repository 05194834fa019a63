// Holds a file open without sharing it, as spreadsheet programs hold what
// they open, while kiv.exe runs in the current folder with this program's
// standard handles, for the tests under wine.  Exits with kiv.exe's exit
// code, or 2 when the file or kiv.exe cannot be had.
//
// usage: hold_unshared.exe FILE KIV.EXE

#include <cstdio>
#include <windows.h>

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: hold_unshared.exe FILE KIV.EXE\n");
		return 2;
	}
	HANDLE held =
	    CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr,
			OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	STARTUPINFOA start = {};
	start.cb = sizeof start;
	PROCESS_INFORMATION kiv;
	if (held == INVALID_HANDLE_VALUE ||
	    !CreateProcessA(argv[2], nullptr, nullptr, nullptr, TRUE, 0,
			    nullptr, nullptr, &start, &kiv))
		return 2;
	WaitForSingleObject(kiv.hProcess, INFINITE);
	DWORD code = 2;
	GetExitCodeProcess(kiv.hProcess, &code);
	CloseHandle(held);
	return static_cast<int>(code);
}
