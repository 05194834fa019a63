// platform.h for POSIX systems.

#include "platform.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

const std::string_view manual =
    "kiv(1), or man -l build/kiv.1 before it is installed";
const std::string_view native_help_option = "-h";

std::string_view reason_of(int error)
{
	return std::strerror(error);
}

// The arguments are the bytes the caller gave.
char **arguments(int &, char **argv)
{
	return argv;
}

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

// How a signal is to be handled: by handler, SIG_IGN or SIG_DFL.  No
// SA_RESTART: a write stalled on its reader returns at a signal.
static struct sigaction handled_by(void (*handler)(int))
{
	struct sigaction handled = {};
	sigemptyset(&handled.sa_mask);
	handled.sa_handler = handler;
	return handled;
}

void ignore_file_size_signal()
{
	const struct sigaction ignored = handled_by(SIG_IGN);
	sigaction(SIGXFSZ, &ignored, nullptr);
}

os_handle standard_output()
{
	return STDOUT_FILENO;
}

os_handle standard_error()
{
	return STDERR_FILENO;
}

// Closes fd, keeping the errno of what failed before.
static os_handle close_failed(int fd)
{
	const int error = errno;
	close(fd);
	errno = error;
	return no_handle;
}

os_handle open_to_read(const char *name, bool &regular)
{
	const int fd = open(name, O_RDONLY | O_NOCTTY | O_CLOEXEC);
	struct stat st;
	if (fd < 0)
		return no_handle;
	if (fstat(fd, &st) != 0)
		return close_failed(fd);
	if (S_ISDIR(st.st_mode)) {
		errno = EISDIR;
		return close_failed(fd);
	}
	regular = S_ISREG(st.st_mode);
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
		if (fd < 0)
			return no_handle;
		if (fstat(fd, &st) != 0)
			return close_failed(fd);
		regular = S_ISREG(st.st_mode);
		if (regular)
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
	char name[PATH_MAX];
	if (std::snprintf(name, sizeof name, "%s/kiv-XXXXXX", folder) >=
	    static_cast<int>(sizeof name)) {
		errno = ENAMETOOLONG;
		return no_handle;
	}
	const int named = mkstemp(name);
	if (named >= 0 && unlink(name) != 0)
		return close_failed(named); // a copy that would stay
	return named;
}

const char *temporary_folder()
{
	const char *folder = std::getenv("TMPDIR");
	return folder == nullptr || *folder == '\0' ? "/tmp" : folder;
}

// getentropy() gives at most 256 bytes a call, and fails only when the
// system has no source (ENOSYS) or cannot read it (EIO).
bool random_seed(std::uint64_t &seed)
{
	return getentropy(&seed, sizeof seed) == 0;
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
	if (!wait && (errno == EAGAIN || errno == EACCES))
		return lock_busy;
	// What fcntl(2) and the file systems without byte-range locks (FUSE,
	// some network file systems) answer when there are none; ENOLCK is
	// a lock that could not be had, not a file system without locks.
	if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)
		return lock_unsupported;
	return lock_failed;
}

void unlock_file(os_handle file)
{
	lock_call(file, F_UNLCK, false);
}

bool same_file(os_handle file, const char *name, bool &same)
{
	struct stat held, named;
	same = false;
	if (fstat(static_cast<int>(file), &held) != 0)
		return false;
	if (stat(name, &named) != 0)
		return errno == ENOENT || errno == ENOTDIR;
	same = held.st_dev == named.st_dev && held.st_ino == named.st_ino;
	return true;
}

int appends(os_handle file)
{
	const int flags = fcntl(static_cast<int>(file), F_GETFL);
	return flags == -1 ? -1 : (flags & O_APPEND) != 0;
}

bool facts_of(os_handle file, file_facts &facts)
{
	struct stat st;
	if (fstat(static_cast<int>(file), &st) != 0)
		return false;
	facts.volume = static_cast<std::uint64_t>(st.st_dev);
	facts.index = static_cast<std::uint64_t>(st.st_ino);
	facts.size = st.st_size;
	facts.modified =
	    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 +
	    st.st_mtim.tv_nsec;
	return true;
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

// The stall timer has a signal of its own, not SIGALRM: SIGALRM is a stop
// signal like the others, and whatever the process was handed of either,
// blocked or ignored, the timer still works.  Where the system has no timer
// to give (each one holds a place in the user's queue of signals, which
// ulimit -i bounds across all the user's processes), the process's own
// alarm stands in, and a SIGALRM after a stop is taken as its end.
static const long stall_seconds = 1;
static timer_t stall_timer;
static bool alarm_stands_in;
static bool alarm_stops; // SIGALRM was not ignored when the run began

static void set_stall_timer(long seconds)
{
	if (alarm_stands_in) {
		struct itimerval when = {};
		when.it_value.tv_sec = seconds;
		setitimer(ITIMER_REAL, &when, nullptr);
		return;
	}
	struct itimerspec when = {};
	when.it_value.tv_sec = seconds;
	timer_settime(stall_timer, 0, &when, nullptr);
}

static void start_stall_timer()
{
	stall_passed = 0;
	stall_timing = 1;
	set_stall_timer(stall_seconds);
}

// A write once a stop is noted, timed by the stall timer.
KIV_COLD static long long write_after_stop(os_handle file, const char *p,
					   std::size_t n)
{
	if (stall_timing == 0)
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

// Until a stop is noted the timer is never started, so a write is the
// system's alone.
long long write_to(os_handle file, const char *p, std::size_t n)
{
	if (noted_stop == 0)
		return write(static_cast<int>(file), p, n);
	return write_after_stop(file, p, n);
}

// The descriptor itself appends (O_APPEND).
long long append_to(os_handle file, const char *p, std::size_t n)
{
	return write_to(file, p, n);
}

static void note_stop(int signal)
{
	if (noted_stop != 0)
		return;
	noted_stop = signal;
}

static void note_stall(int)
{
	stall_passed = 1;
	stall_timing = 0; // the timer is spent
}

static void note_alarm(int signal)
{
	if (noted_stop != 0)
		note_stall(signal);
	else if (alarm_stops)
		note_stop(signal);
}

// The stall timer's signal, unblocked, or SIGALRM's where the alarm stands
// in; sa_handler set.
static bool handle_unblocked(int signal, struct sigaction &handled)
{
	sigset_t unblocked;
	sigemptyset(&unblocked);
	sigaddset(&unblocked, signal);
	return sigaction(signal, &handled, nullptr) == 0 &&
	       sigprocmask(SIG_UNBLOCK, &unblocked, nullptr) == 0;
}

bool prepare_stop_signals()
{
	const int timer_signal = SIGRTMIN;
	struct sigevent event = {};
	event.sigev_notify = SIGEV_SIGNAL;
	event.sigev_signo = timer_signal;
	alarm_stands_in =
	    timer_create(CLOCK_MONOTONIC, &event, &stall_timer) != 0;
	if (alarm_stands_in)
		return true;
	struct sigaction stall = handled_by(note_stall);
	return handle_unblocked(timer_signal, stall);
}

bool defer_stop_signals()
{
	for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGALRM}) {
		struct sigaction was;
		if (sigaction(signal, nullptr, &was) != 0)
			return false;
		// One ignored by whoever started the run (nohup) stays so.
		const bool ignored = was.sa_handler == SIG_IGN;
		if (signal == SIGALRM && alarm_stands_in) {
			alarm_stops = !ignored;
			struct sigaction alarm = handled_by(note_alarm);
			if (!handle_unblocked(SIGALRM, alarm))
				return false;
			continue;
		}
		struct sigaction deferred = handled_by(note_stop);
		if (!ignored && sigaction(signal, &deferred, nullptr) != 0)
			return false;
	}
	return true;
}

int stop_signal()
{
	return noted_stop;
}

void end_by_signal(int signal)
{
	const struct sigaction by_default = handled_by(SIG_DFL);
	sigaction(signal, &by_default, nullptr);
	sigset_t only;
	sigemptyset(&only);
	sigaddset(&only, signal);
	sigprocmask(SIG_UNBLOCK, &only, nullptr);
	raise(signal);
	_exit(128 + signal);
}
