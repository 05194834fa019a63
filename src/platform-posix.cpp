// platform.h for POSIX systems.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const std::string_view line_end = "\n";

bool guard_standard_descriptors()
{
	for (int fd = 0; fd <= 2; ++fd) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is fd itself.
		const int null =
		    open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
		if (null != fd)
			return false;
	}
	return true;
}

void ignore_file_size_signal()
{
	std::signal(SIGXFSZ, SIG_IGN);
}

static volatile std::sig_atomic_t noted_stop;

// Writes all n bytes, or as many as the system takes before it fails; a
// write that a stop signal cuts short is given up.
static bool write_all(int fd, const char *p, std::size_t n,
		      std::size_t &written)
{
	written = 0;
	while (written < n) {
		const ssize_t went = write(fd, p + written, n - written);
		if (went > 0) {
			written += static_cast<std::size_t>(went);
		} else if (went == 0) {
			errno = EIO;
			return false;
		} else if (errno != EINTR || noted_stop != 0) {
			return false;
		}
	}
	return true;
}

// Not a regular file: opened as any writer would, but without waiting on
// a FIFO unless it has no reader yet.
static int open_device(const char *name)
{
	const int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC;
	int fd = open(name, flags | O_NONBLOCK);
	if (fd < 0 && errno == ENXIO)
		fd = open(name, flags);
	else if (fd >= 0)
		fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
	return fd;
}

// Read access is only for the look at the last byte: a file that may be
// written but not read is still locked and appended to.  An append-only
// file (chattr +a) takes either.
static int open_regular(const char *name)
{
	const int flags =
	    O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
	const int fd = open(name, O_RDWR | flags, 0666);
	return fd < 0 && errno == EACCES ? open(name, O_WRONLY | flags, 0666)
					 : fd;
}

static bool still_named(int fd, const char *name)
{
	struct stat held, named;
	return fstat(fd, &held) == 0 && stat(name, &named) == 0 &&
	       held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

result_lock open_result_file(const char *name, bool wait, os_handle &file)
{
	for (;;) {
		struct stat st;
		if (stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
			file = open_device(name);
			return file < 0 ? result_failed : result_device;
		}
		const int fd = open_regular(name);
		if (fd < 0)
			return result_failed;
		// A FIFO or device put there since the stat is opened anew.
		if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
			close(fd);
			continue;
		}
		int locked;
		do
			locked = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
		while (locked != 0 && errno == EINTR);
		if (locked != 0 && errno == EWOULDBLOCK) {
			close(fd);
			return result_busy;
		}
		if (locked != 0 || still_named(fd, name)) {
			file = fd;
			return locked == 0 ? result_locked : result_unlocked;
		}
		close(fd);
	}
}

int last_byte(os_handle file)
{
	const int fd = static_cast<int>(file);
	struct stat st;
	unsigned char last;
	if (fstat(fd, &st) != 0 || st.st_size <= 0 ||
	    pread(fd, &last, 1, st.st_size - 1) != 1)
		return -1;
	return last;
}

bool append(os_handle file, const char *p, std::size_t n, std::size_t &written)
{
	return write_all(static_cast<int>(file), p, n, written);
}

bool take_back(os_handle file, const char *p, std::size_t n)
{
	const int fd = static_cast<int>(file);
	char tail[64];
	struct stat st;
	if (n > sizeof tail || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
	    st.st_size < static_cast<off_t>(n))
		return false;
	const off_t kept = st.st_size - static_cast<off_t>(n);
	return pread(fd, tail, n, kept) == static_cast<ssize_t>(n) &&
	       std::memcmp(tail, p, n) == 0 && ftruncate(fd, kept) == 0;
}

bool write_console(const char *p, std::size_t n)
{
	std::size_t written;
	return write_all(STDOUT_FILENO, p, n, written);
}

// A stop signal interrupts a write that is waiting on a stalled reader; if
// it came just before the write began, the alarm a second later does.
static void note_stop(int signal)
{
	noted_stop = signal;
	alarm(1);
}

static void interrupt(int)
{
}

void defer_stop_signals()
{
	struct sigaction deferred = {};
	sigemptyset(&deferred.sa_mask);
	deferred.sa_handler = interrupt;
	sigaction(SIGALRM, &deferred, nullptr);
	deferred.sa_handler = note_stop;
	for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
		struct sigaction was;
		// One ignored by whoever started the run (nohup) stays so.
		if (sigaction(signal, nullptr, &was) == 0 &&
		    was.sa_handler != SIG_IGN)
			sigaction(signal, &deferred, nullptr);
	}
}

int stop_signal()
{
	return noted_stop;
}

void end_by_signal(int signal)
{
	std::signal(signal, SIG_DFL);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, signal);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	_exit(128 + signal);
}
