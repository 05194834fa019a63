// platform.h for POSIX systems.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <initializer_list>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char line_end[] = "\n";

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

// A descriptor of our own: a flock lock belongs to it alone, and closing
// any other descriptor of the file (as a classic fcntl lock would have it)
// does not drop it.  The system drops it when the process ends, however.
static int result_fd = -1;

result_file_state open_result_file(const char *name)
{
	// Not even opened unless regular: a reader waiting on a FIFO would
	// take this open for its writer, and end when it closed.
	struct stat st;
	if (stat(name, &st) == 0 && !S_ISREG(st.st_mode))
		return result_special;
	result_fd = open(
	    name, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
	if (result_fd < 0)
		return result_special;
	if (fstat(result_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
		close(result_fd);
		result_fd = -1;
		return result_special;
	}
	if (flock(result_fd, LOCK_EX | LOCK_NB) == 0)
		return result_locked;
	return errno == EWOULDBLOCK ? result_busy : result_unlocked;
}

bool wait_for_result_lock()
{
	while (flock(result_fd, LOCK_EX) != 0)
		if (errno != EINTR)
			return false;
	return true;
}

std::int64_t result_file_size()
{
	struct stat st;
	return fstat(result_fd, &st) == 0 ? st.st_size : -1;
}

int result_last_byte()
{
	const std::int64_t size = result_file_size();
	unsigned char last;
	if (size <= 0 || pread(result_fd, &last, 1, size - 1) != 1)
		return -1;
	return last;
}

bool cut_result_file(std::int64_t length)
{
	return ftruncate(result_fd, length) == 0;
}

static volatile std::sig_atomic_t noted_stop;

static void note_stop(int signal)
{
	noted_stop = signal;
}

void defer_stop_signals()
{
	struct sigaction deferred = {};
	deferred.sa_handler = note_stop;
	sigemptyset(&deferred.sa_mask);
	deferred.sa_flags = SA_RESTART;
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
