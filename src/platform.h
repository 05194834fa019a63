// The system's calls that kiv makes beyond standard C++, each with its
// contract; platform-posix.cpp and platform-win32.cpp each make all of them.
// A call that fails leaves the system's reason in errno.  What kiv does with
// them (when to try again, what is its own to take back) is kiv's own
// files' (kiv.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

// How a line of a text file ends here: "\n", or "\r\n" on Windows.  It is
// known when kiv is built, so that every line end costs a store.
#if defined(_WIN32)
inline constexpr std::string_view line_end = "\r\n";
#else
inline constexpr std::string_view line_end = "\n";
#endif

// A failure's path: built out of line and apart from the record loop, so
// that what it needs (a message's buffer) takes no room in the loop's
// frame and no place in its code.
#if defined(__GNUC__)
#define KIV_COLD [[gnu::cold, gnu::noinline]]
#else
#define KIV_COLD
#endif

// Where a user finds more than --help says.
extern const std::string_view manual;

// How users of this system ask a program for help, beside --help and -h.
extern const std::string_view native_help_option;

// The errno that one of Windows' error codes stands for (defined by the
// Windows build alone: a POSIX call gives an errno itself), and the words
// for an errno, the same everywhere.
int errno_of(unsigned long system_error);
std::string_view reason_of(int error);

// The errno of a file that another program holds open without sharing it.
const int in_use = EBUSY;

// The arguments kiv was started with, in UTF-8, argc of them and no null
// pointer after: argv itself, or nullptr when they cannot be had.
char **arguments(int &argc, char **argv);

// Opens each closed standard descriptor on the null device, unusable, so
// that no file opened later takes its place; false when it cannot.
bool guard_standard_descriptors();

// Makes a write past the file-size limit fail, not end the process.
void ignore_file_size_signal();

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using os_handle = std::intptr_t;
const os_handle no_handle = -1;

os_handle standard_output();
os_handle standard_error();

// Opens name to read it; regular is set to whether it is a regular file,
// which can be read again from its start.  A folder fails as EISDIR, and so
// does a file whose kind cannot be told, with the system's reason.
os_handle open_to_read(const char *name, bool &regular);

// Opens name to append to it, creating it when missing, as any writer
// would: a lease on it is waited out, and so is a FIFO that has no reader
// yet.  regular is set to whether it is a regular file.  Read access is
// asked for too, and done without where it is not given.
os_handle open_to_append(const char *name, bool &regular);

// Opens a file in folder that no other program can open and that the
// system removes when the process ends, however it ends; fails when such a
// file cannot be had.
os_handle open_temporary(const char *folder);

// The folder for temporary files, as the user has set it, in UTF-8; nullptr
// when the system names none.
const char *temporary_folder();

// Sets seed to 64 bits that no one can know in advance, drawn afresh from
// the system's own source of them; false when it has none to give.
bool random_seed(std::uint64_t &seed);

// Closes file, letting go of any lock on it; false when the system reports
// a fault in what was written through it.
bool close_file(os_handle file);

// What lock_file() did.
enum lock_outcome {
	lock_taken,
	lock_busy,        // another process holds it; only when not waiting
	lock_unsupported, // this file system has no locks at all
	lock_failed,      // errno says why; EINTR for a signal
};

// Takes the lock that every run of kiv takes on its result file, on any
// system: a write lock on the one byte at 2^62, far past any data, where
// the system's own byte-range locks, Windows', wine's and Samba's meet.
// Waits for it if wait is set.
lock_outcome lock_file(os_handle file, bool wait);
void unlock_file(os_handle file);

// Sets same to whether file is the file that name names now (not, when
// the name names none); false when that cannot be told.
bool same_file(os_handle file, const char *name, bool &same);

// What tells one file from another, and a change of it from none: the
// volume and the index the system knows it by, its size, and the time it
// was last written, to the nanosecond where the system keeps that.
struct file_facts {
	std::uint64_t volume, index;
	std::int64_t size, modified;
};

// Whether two files' facts are those of one file on a disk.
inline bool same_file(const file_facts &one, const file_facts &other)
{
	return one.index != 0 && one.volume == other.volume &&
	       one.index == other.index;
}

// Whether a write to file goes to its end, whoever else writes to it, as
// the shell's >> opens it: 1, or 0 when it goes where file stands, or -1
// when that cannot be told.
int appends(os_handle file);

// Sets facts to those of file, false when they cannot be had.  A handle
// that is no file on a disk, as a pipe or a console on Windows, has volume
// and index 0, which no file on a disk has.
bool facts_of(os_handle file, file_facts &facts);

// The size of file, or -1.
std::int64_t file_size(os_handle file);

// Reads at most n bytes of file at offset into p, without moving where
// read_from() reads; returns how many, 0 at its end, or -1: EBADF for a
// file opened without the right to read it.
long long read_at(os_handle file, std::int64_t offset, char *p, std::size_t n);

// Reads at most n bytes into p, taking whatever the system has: a pipe is
// not waited on for more than one byte.  Returns how many, 0 at the end of
// the input, or -1.
long long read_from(os_handle file, char *p, std::size_t n);

// Cuts file to length bytes.
bool cut_to(os_handle file, std::int64_t length);

// Writes at most n bytes at p, where file stands (write_to) or at the end of
// file whoever else writes to it (append_to), and returns how many went, or
// -1.  A signal that interrupts it is EINTR.  Once a stop is noted, a write
// that waits on its reader for a second is given up as ETIMEDOUT.
long long write_to(os_handle file, const char *p, std::size_t n);
long long append_to(os_handle file, const char *p, std::size_t n);

// Makes ready what defer_stop_signals() needs, before anything is written;
// false when that cannot be had.
bool prepare_stop_signals();

// From now on SIGINT, SIGTERM, SIGHUP and SIGALRM (Ctrl-C, Ctrl-Break,
// closing the console) are only noted, but for any that was ignored when
// the run began; false when that cannot be set up.
bool defer_stop_signals();

// The stop signal noted since defer_stop_signals(), or 0.
int stop_signal();

// Ends the process by signal as if it had never been deferred.
[[noreturn]] void end_by_signal(int signal);
