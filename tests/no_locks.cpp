// Preloaded into kiv to stand for a file system that cannot lock: every
// byte-range lock fails as unsupported, and every other fcntl() call goes
// on to the system.

#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <fcntl.h>

extern "C" int fcntl(int fd, int command, ...)
{
	switch (command) {
	case F_SETLK:
	case F_SETLKW:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		errno = ENOLCK;
		return -1;
	}
	va_list args;
	va_start(args, command);
	void *arg = va_arg(args, void *);
	va_end(args);
	using call = int (*)(int, int, ...);
	return reinterpret_cast<call>(dlsym(RTLD_NEXT, "fcntl"))(fd, command,
								 arg);
}

// The name that programs built for large files call.
extern "C" int fcntl64(int, int, ...) __attribute__((alias("fcntl")));
