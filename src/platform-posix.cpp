// platform.h for POSIX systems.

#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

const std::string_view line_end = "\n";
const std::string_view manual = "the manual page kiv(1)";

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

os_handle standard_output()
{
	return STDOUT_FILENO;
}

os_handle standard_error()
{
	return STDERR_FILENO;
}

static bool is_regular(int fd)
{
	struct stat st;
	return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

os_handle open_to_read(const char *name, bool &regular)
{
	const int fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		errno = EISDIR;
		return no_handle;
	}
	regular = fd >= 0 && S_ISREG(st.st_mode);
	return fd;
}

// A FIFO is opened to write only: opened to read too, it would never wait
// for a reader, and what is written to it would be its own to read.
os_handle open_to_append(const char *name, bool &regular)
{
	const int flags = O_APPEND | O_NOCTTY | O_CLOEXEC;
	struct stat st;
	if (stat(name, &st) != 0 || S_ISREG(st.st_mode)) {
		int fd = open(name, O_RDWR | O_CREAT | flags, 0666);
		if (fd < 0 && errno == EACCES)
			fd = open(name, O_WRONLY | O_CREAT | flags, 0666);
		regular = fd >= 0 && is_regular(fd);
		if (fd < 0 || regular)
			return fd;
		close(fd); // a FIFO or device put there since the stat
	}
	regular = false;
	return open(name, O_WRONLY | flags);
}

os_handle open_temporary(const char *folder)
{
#ifdef O_TMPFILE
	const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd >= 0 ||
	    (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
		return fd;
#endif
	// A file system without unnamed files: a name, removed at once.
	char name[4096];
	if (std::snprintf(name, sizeof name, "%s/kiv-XXXXXX", folder) >=
	    static_cast<int>(sizeof name)) {
		errno = ENAMETOOLONG;
		return no_handle;
	}
	const int named = mkstemp(name);
	if (named >= 0)
		unlink(name);
	return named;
}

bool temporary_folder(char *buf, std::size_t n)
{
	const char *folder = std::getenv("TMPDIR");
	if (folder == nullptr || *folder == '\0')
		folder = "/tmp";
	const std::size_t len = std::strlen(folder);
	if (len >= n)
		return false;
	std::memcpy(buf, folder, len + 1);
	return true;
}

bool close_file(os_handle file)
{
	return close(static_cast<int>(file)) == 0 || errno == EINTR;
}

// An open file description's lock (F_OFD_SETLK) is the file's own, as a
// Windows lock is, and conflicts with the process-owned locks that wine
// and Samba take for Windows programs; where the system has no such lock,
// the process-owned kind stands in.
#ifdef F_OFD_SETLK
static const int set_lock = F_OFD_SETLK, set_lock_waiting = F_OFD_SETLKW;
#else
static const int set_lock = F_SETLK, set_lock_waiting = F_SETLKW;
#endif

static int lock_call(os_handle file, short type, bool wait)
{
	struct flock lock = {};
	lock.l_type = type;
	lock.l_whence = SEEK_SET;
	lock.l_start = static_cast<off_t>(1) << 62;
	lock.l_len = 1;
	return fcntl(static_cast<int>(file), wait ? set_lock_waiting : set_lock,
		     &lock);
}

lock_outcome lock_file(os_handle file, bool wait)
{
	if (lock_call(file, F_WRLCK, wait) == 0)
		return lock_taken;
	return errno == EAGAIN || errno == EACCES ? lock_busy
						  : lock_unsupported;
}

void unlock_file(os_handle file)
{
	lock_call(file, F_UNLCK, false);
}

bool same_file(os_handle file, const char *name)
{
	struct stat held, named;
	return fstat(static_cast<int>(file), &held) == 0 &&
	       stat(name, &named) == 0 && held.st_dev == named.st_dev &&
	       held.st_ino == named.st_ino;
}

std::int64_t file_size(os_handle file)
{
	struct stat st;
	return fstat(static_cast<int>(file), &st) == 0 ? st.st_size : -1;
}

long long read_at(os_handle file, std::int64_t offset, char *p, std::size_t n)
{
	return pread(static_cast<int>(file), p, n, static_cast<off_t>(offset));
}

long long read_from(os_handle file, char *p, std::size_t n)
{
	return read(static_cast<int>(file), p, n);
}

bool cut_to(os_handle file, std::int64_t length)
{
	return ftruncate(static_cast<int>(file), static_cast<off_t>(length)) ==
	       0;
}

// After a stop, each write has a second of its own to move: the timer
// starts with a write that finds a stop noted, and stops once the write
// has moved; a write it interrupts is given up.  A signal that interrupts
// a write does not start it anew.
static volatile std::sig_atomic_t noted_stop, stall_timing, stall_passed;
static timer_t stall_timer;

static void set_stall_timer(long seconds)
{
	struct itimerspec when = {};
	when.it_value.tv_sec = seconds;
	timer_settime(stall_timer, 0, &when, nullptr);
}

static void start_stall_timer()
{
	stall_passed = 0;
	stall_timing = 1;
	set_stall_timer(1);
}

long long write_to(os_handle file, const char *p, std::size_t n)
{
	if (noted_stop != 0 && stall_timing == 0)
		start_stall_timer();
	const ssize_t went = write(static_cast<int>(file), p, n);
	if (went > 0 && stall_timing != 0) {
		set_stall_timer(0);
		stall_timing = 0;
	}
	if (went < 0 && errno == EINTR && stall_passed != 0)
		errno = ETIMEDOUT;
	return went;
}

// The descriptor itself appends (O_APPEND).
long long append_to(os_handle file, const char *p, std::size_t n)
{
	return write_to(file, p, n);
}

// The stall timer has a signal of its own, not SIGALRM: SIGALRM is a stop
// signal like the others, and whatever the process was handed of either,
// blocked or ignored, the timer still works.
static void note_stop(int signal)
{
	if (noted_stop != 0)
		return;
	noted_stop = signal;
	start_stall_timer(); // for a write already stalled
}

static void note_stall(int)
{
	stall_passed = 1;
	stall_timing = 0;
}

bool defer_stop_signals()
{
	const int timer_signal = SIGRTMIN;
	struct sigevent event = {};
	event.sigev_notify = SIGEV_SIGNAL;
	event.sigev_signo = timer_signal;
	if (timer_create(CLOCK_MONOTONIC, &event, &stall_timer) != 0)
		return false;

	// No SA_RESTART: a write stalled on its reader returns at a signal.
	struct sigaction deferred = {};
	sigemptyset(&deferred.sa_mask);
	deferred.sa_handler = note_stall;
	sigset_t unblocked;
	sigemptyset(&unblocked);
	sigaddset(&unblocked, timer_signal);
	if (sigaction(timer_signal, &deferred, nullptr) != 0)
		return false;
	deferred.sa_handler = note_stop;
	for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
		struct sigaction was;
		// One ignored by whoever started the run (nohup) stays so.
		if (sigaction(signal, nullptr, &was) == 0 &&
		    was.sa_handler != SIG_IGN)
			sigaction(signal, &deferred, nullptr);
	}
	return sigprocmask(SIG_UNBLOCK, &unblocked, nullptr) == 0;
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
