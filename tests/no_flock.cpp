// Preloaded into kiv to stand for a file system that cannot lock: every
// flock() fails as unsupported.

#include <cerrno>

extern "C" int flock(int, int)
{
	errno = ENOLCK;
	return -1;
}
