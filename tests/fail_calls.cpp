// Preloaded into kiv to make the system's calls fail on demand, as a full
// disk, a lost lock daemon or a signal would: KIV_FAIL names which, as a
// comma-separated list of
//
//   KIND:N:ACTION    the Nth call of that kind (counting from 1)
//   KIND:N+:ACTION   the Nth and every later one
//
// where ACTION is an errno name (ENOSPC, EINTR, ...) for a call that fails
// with it, "short" for a read or write that moves half of what it was asked
// (at least one byte), "nothing" for a read or write that moves no byte and
// says so by giving 0, "foreign" for a write that fails with EIO after
// another writer has put "foreign\n" through the same file, as a second
// program appending to it would, or "log" for a call that is made as it
// is, and only logged: a timer_settime() with the seconds it sets.  The kinds
// are the calls' names (open, read, pread, write, close, fstat, stat,
// ftruncate, fcntl, timer_create, timer_settime, sigaction, sigprocmask,
// mkstemp, unlink, malloc, getentropy), but for two that are told apart by what
// they do: "lock" is an fcntl() that sets a byte-range lock, and "open_tmpfile"
// an open() of an unnamed file.
//
// Every call failed is logged to the file KIV_FAIL_LOG names, one line
// each ("write 3 ENOSPC"), so that a test knows whether its failure was
// met at all.  The shim's own calls go straight to the kernel and are not
// counted.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <iterator>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

enum kind {
	k_open,
	k_open_tmpfile,
	k_read,
	k_pread,
	k_write,
	k_close,
	k_fstat,
	k_stat,
	k_ftruncate,
	k_fcntl,
	k_lock,
	k_timer_create,
	k_timer_settime,
	k_sigaction,
	k_sigprocmask,
	k_mkstemp,
	k_unlink,
	k_malloc,
	k_getentropy,
	kinds
};

const char *const kind_names[kinds] = {
    "open",    "open_tmpfile", "read",          "pread",     "write",
    "close",   "fstat",        "stat",          "ftruncate", "fcntl",
    "lock",    "timer_create", "timer_settime", "sigaction", "sigprocmask",
    "mkstemp", "unlink",       "malloc",        "getentropy"};

struct errno_name {
	const char *name;
	int value;
};

const errno_name errno_names[] = {
    {"EACCES", EACCES},
    {"EAGAIN", EAGAIN},
    {"EBADF", EBADF},
    {"EDEADLK", EDEADLK},
    {"EDQUOT", EDQUOT},
    {"EEXIST", EEXIST},
    {"EFBIG", EFBIG},
    {"EINTR", EINTR},
    {"EINVAL", EINVAL},
    {"EIO", EIO},
    {"EISDIR", EISDIR},
    {"EMFILE", EMFILE},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENFILE", ENFILE},
    {"ENOENT", ENOENT},
    {"ENOLCK", ENOLCK},
    {"ENOMEM", ENOMEM},
    {"ENOSPC", ENOSPC},
    {"ENOSYS", ENOSYS},
    {"ENOTDIR", ENOTDIR},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"EOVERFLOW", EOVERFLOW},
    {"EPERM", EPERM},
    {"EPIPE", EPIPE},
    {"EROFS", EROFS},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ETXTBSY", ETXTBSY},
};

const int short_action = -1;
const int foreign_action = -2;
const char foreign_line[] = "foreign\n";
const int log_action = -3;
const int nothing_action = -4;

struct failure {
	kind what;
	long from;
	bool onward;
	int action; // an errno, or short_action
};

failure failures[16];
int failure_count;
long calls[kinds];
char log_path[4096];
const void *program_base; // where the program itself is loaded

int errno_of(const char *name, std::size_t len)
{
	if (len == 5 && std::strncmp(name, "short", 5) == 0)
		return short_action;
	if (len == 7 && std::strncmp(name, "foreign", 7) == 0)
		return foreign_action;
	if (len == 3 && std::strncmp(name, "log", 3) == 0)
		return log_action;
	if (len == 7 && std::strncmp(name, "nothing", 7) == 0)
		return nothing_action;
	for (const errno_name &e : errno_names)
		if (std::strlen(e.name) == len &&
		    std::strncmp(e.name, name, len) == 0)
			return e.value;
	return 0;
}

const char *action_name(int action)
{
	if (action == short_action)
		return "short";
	if (action == foreign_action)
		return "foreign";
	if (action == log_action)
		return "log";
	if (action == nothing_action)
		return "nothing";
	for (const errno_name &e : errno_names)
		if (e.value == action)
			return e.name;
	return "?";
}

void refuse_setting(const char *setting)
{
	const char text[] =
	    "fail_calls: KIV_FAIL is not KIND:N[+]:ACTION[,...]: ";
	syscall(SYS_write, 2, text, sizeof text - 1);
	syscall(SYS_write, 2, setting, std::strlen(setting));
	syscall(SYS_write, 2, "\n", 1);
	syscall(SYS_exit_group, 125);
}

// Reads KIV_FAIL before kiv's main() runs.
__attribute__((constructor)) void read_settings()
{
	const char *log = std::getenv("KIV_FAIL_LOG");
	if (log != nullptr && std::strlen(log) < sizeof log_path)
		std::strcpy(log_path, log);
	Dl_info program;
	if (dladdr(reinterpret_cast<const void *>(getauxval(AT_PHDR)),
		   &program) != 0)
		program_base = program.dli_fbase;
	const char *setting = std::getenv("KIV_FAIL");
	if (setting == nullptr)
		return;
	for (const char *p = setting; *p != '\0';) {
		const char *end = std::strchr(p, ',');
		if (end == nullptr)
			end = p + std::strlen(p);
		const char *colon = static_cast<const char *>(
		    std::memchr(p, ':', static_cast<std::size_t>(end - p)));
		if (colon == nullptr ||
		    failure_count == static_cast<int>(std::size(failures)))
			refuse_setting(setting);
		failure &f = failures[failure_count];
		int k = 0;
		while (k < kinds &&
		       (std::strlen(kind_names[k]) !=
			    static_cast<std::size_t>(colon - p) ||
			std::strncmp(kind_names[k], p,
				     static_cast<std::size_t>(colon - p)) != 0))
			++k;
		char *after;
		f.from = std::strtol(colon + 1, &after, 10);
		f.onward = *after == '+';
		if (f.onward)
			++after;
		if (k == kinds || f.from < 1 || *after != ':')
			refuse_setting(setting);
		f.what = static_cast<kind>(k);
		f.action = errno_of(after + 1,
				    static_cast<std::size_t>(end - after - 1));
		if (f.action == 0)
			refuse_setting(setting);
		++failure_count;
		p = *end == ',' ? end + 1 : end;
	}
}

void put_number(char *&p, long n)
{
	char digits[24];
	int len = 0;
	do
		digits[len++] = static_cast<char>('0' + n % 10);
	while ((n /= 10) > 0);
	while (len > 0)
		*p++ = digits[--len];
}

void log_failure(kind what, long n, int action, long detail = -1)
{
	if (log_path[0] == '\0')
		return;
	char line[128];
	char *p = line;
	for (const char *s = kind_names[what]; *s != '\0';)
		*p++ = *s++;
	*p++ = ' ';
	put_number(p, n);
	*p++ = ' ';
	for (const char *s = action_name(action); *s != '\0';)
		*p++ = *s++;
	if (detail >= 0) {
		*p++ = ' ';
		put_number(p, detail);
	}
	*p++ = '\n';
	const long fd =
	    syscall(SYS_openat, AT_FDCWD, log_path,
		    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	syscall(SYS_write, fd, line, static_cast<std::size_t>(p - line));
	syscall(SYS_close, fd);
}

// Counts a call of its kind, and returns what is to be done with it: 0 to
// make it, an errno to fail it with, or one of the other actions; detail
// goes into the log.
int next_call(kind what, long detail = -1)
{
	const long n = __atomic_add_fetch(&calls[what], 1, __ATOMIC_RELAXED);
	for (int i = 0; i < failure_count; ++i) {
		const failure &f = failures[i];
		if (f.what == what &&
		    (n == f.from || (f.onward && n > f.from))) {
			log_failure(what, n, f.action, detail);
			return f.action == log_action ? 0 : f.action;
		}
	}
	return 0;
}

template <typename Call> Call real(const char *name)
{
	return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

#define REAL(name)                                                             \
	static const auto real_##name = real<decltype(&::name)>(#name)

// Fails the call with action when it is an errno; a short read or write is
// left to the caller.
#define FAIL_UNLESS_SHORT(action, failed)                                      \
	do {                                                                   \
		const int to_do = (action);                                    \
		if (to_do > 0) {                                               \
			errno = to_do;                                         \
			return failed;                                         \
		}                                                              \
	} while (0)

std::size_t shortened(int action, std::size_t n)
{
	return action == short_action && n > 1 ? n / 2 : n;
}

} // namespace

extern "C" {

// Called by tests/gcov_dump.cpp before the coverage of a run is written,
// by calls of the program's own that are not the program's to fail.
void fail_no_more_calls()
{
	failure_count = 0;
}

int open(const char *path, int flags, ...)
{
	REAL(open);
	mode_t mode = 0;
	if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
		va_list args;
		va_start(args, flags);
		mode = static_cast<mode_t>(va_arg(args, int));
		va_end(args);
	}
	const int action = next_call(
	    (flags & O_TMPFILE) == O_TMPFILE ? k_open_tmpfile : k_open);
	FAIL_UNLESS_SHORT(action, -1);
	return real_open(path, flags, mode);
}

ssize_t read(int fd, void *p, size_t n)
{
	REAL(read);
	const int action = next_call(k_read);
	FAIL_UNLESS_SHORT(action, -1);
	if (action == nothing_action)
		return 0;
	return real_read(fd, p, shortened(action, n));
}

ssize_t pread(int fd, void *p, size_t n, off_t offset)
{
	REAL(pread);
	const int action = next_call(k_pread);
	FAIL_UNLESS_SHORT(action, -1);
	if (action == nothing_action)
		return 0;
	return real_pread(fd, p, shortened(action, n), offset);
}

ssize_t write(int fd, const void *p, size_t n)
{
	REAL(write);
	const int action = next_call(k_write);
	FAIL_UNLESS_SHORT(action, -1);
	if (action == foreign_action) {
		real_write(fd, foreign_line, sizeof foreign_line - 1);
		errno = EIO;
		return -1;
	}
	if (action == nothing_action)
		return 0;
	return real_write(fd, p, shortened(action, n));
}

int close(int fd)
{
	REAL(close);
	const int action = next_call(k_close);
	// A close that fails has still closed the descriptor, as Linux has it.
	if (action > 0) {
		real_close(fd);
		errno = action;
		return -1;
	}
	return real_close(fd);
}

// Whether a stat of its kind is to fail.  A failed stat leaves what it was
// given as it was; here it is zeroed, so that a caller that reads it all
// the same is found out every time.
static bool stat_fails(kind what, struct stat *st)
{
	const int to_do = next_call(what);
	if (to_do <= 0)
		return false;
	std::memset(st, 0, sizeof *st);
	errno = to_do;
	return true;
}

int fstat(int fd, struct stat *st)
{
	REAL(fstat);
	return stat_fails(k_fstat, st) ? -1 : real_fstat(fd, st);
}

int stat(const char *path, struct stat *st)
{
	REAL(stat);
	return stat_fails(k_stat, st) ? -1 : real_stat(path, st);
}

int ftruncate(int fd, off_t length)
{
	REAL(ftruncate);
	FAIL_UNLESS_SHORT(next_call(k_ftruncate), -1);
	return real_ftruncate(fd, length);
}

int fcntl(int fd, int command, ...)
{
	va_list args;
	va_start(args, command);
	void *arg = va_arg(args, void *);
	va_end(args);
	const bool locks = command == F_SETLK || command == F_SETLKW ||
			   command == F_OFD_SETLK || command == F_OFD_SETLKW;
	FAIL_UNLESS_SHORT(next_call(locks ? k_lock : k_fcntl), -1);
	using call = int (*)(int, int, ...);
	static const auto real_fcntl = real<call>("fcntl");
	return real_fcntl(fd, command, arg);
}
int fcntl64(int, int, ...) __attribute__((alias("fcntl")));

int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer)
{
	REAL(timer_create);
	FAIL_UNLESS_SHORT(next_call(k_timer_create), -1);
	return real_timer_create(clock, event, timer);
}

int timer_settime(timer_t timer, int flags, const struct itimerspec *value,
		  struct itimerspec *old)
{
	REAL(timer_settime);
	FAIL_UNLESS_SHORT(next_call(k_timer_settime, value->it_value.tv_sec),
			  -1);
	return real_timer_settime(timer, flags, value, old);
}

int sigaction(int signal, const struct sigaction *action, struct sigaction *old)
{
	REAL(sigaction);
	FAIL_UNLESS_SHORT(next_call(k_sigaction), -1);
	return real_sigaction(signal, action, old);
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	REAL(sigprocmask);
	FAIL_UNLESS_SHORT(next_call(k_sigprocmask), -1);
	return real_sigprocmask(how, set, old);
}

int mkstemp(char *pattern)
{
	REAL(mkstemp);
	FAIL_UNLESS_SHORT(next_call(k_mkstemp), -1);
	return real_mkstemp(pattern);
}

int unlink(const char *path)
{
	REAL(unlink);
	FAIL_UNLESS_SHORT(next_call(k_unlink), -1);
	return real_unlink(path);
}

int getentropy(void *buffer, size_t n)
{
	REAL(getentropy);
	FAIL_UNLESS_SHORT(next_call(k_getentropy), -1);
	return real_getentropy(buffer, n);
}

// glibc's own allocator under its other name, which needs no dlsym(): that
// allocates.
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);

// Whether an allocation made from caller is to fail: only the program's
// own are counted, not those the C library makes for itself.
static bool allocation_fails(void *caller)
{
	Dl_info where;
	if (failure_count > 0 && dladdr(caller, &where) != 0 &&
	    where.dli_fbase == program_base && next_call(k_malloc) > 0) {
		errno = ENOMEM;
		return true;
	}
	return false;
}

void *malloc(size_t n)
{
	return allocation_fails(__builtin_return_address(0)) ? nullptr
							     : __libc_malloc(n);
}

// A realloc() counts as a malloc().
void *realloc(void *p, size_t n)
{
	return allocation_fails(__builtin_return_address(0))
		   ? nullptr
		   : __libc_realloc(p, n);
}

} // extern "C"
