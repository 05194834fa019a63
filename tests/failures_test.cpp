// Every call kiv makes of the system, failed: one at a time in turn, and at
// each place where a guard stands, with what the user is then owed: one
// message naming the file and the system's reason, exit status 1, the trace
// as far as it went, and only whole lines in the result file.  The calls
// are failed by tests/fail_calls.cpp, preloaded, so these skip behind a
// launcher and under a sanitizer.

#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A scenario whose calls are failed.
struct Setting {
	const char *name;
	std::string input;
	std::optional<std::string> old; // the result file before, if any
	std::string before;             // shell run in the folder first
	std::string always;             // failures made in every run
	std::string unlike = "";        // a failure not owed like the others
};

void PrintTo(const Setting &s, std::ostream *os)
{
	*os << s.name;
}

// A run in which calls were failed, and all it left.
struct Failed {
	Outcome run;
	std::optional<std::string> result;
	std::string log;        // the failures made, one line each
	bool copy_left = false; // a file is left in the temporary folder
};

// kiv.exe's calls are failed by kiv_faults.exe (tests/win32_faults.cpp),
// which is kiv.exe with its calls through a table, run under wine.
const char *const windows_faults = std::getenv("KIV_FAULTS");

// It is run with its temporary folder one of the test's own, as a user's
// TEMP names it: wine replaces the TEMP it is given with its own, which
// keeps wine's files.
const char *const with_temp = std::getenv("KIV_WITH_TEMP");

bool can_fail_windows_calls()
{
	return launched() && windows_faults != nullptr && with_temp != nullptr;
}

// program, a Windows one, run with its temporary folder tmp.
std::string with_temp_folder(const std::string &program, const fs::path &tmp)
{
	return under_wine(with_temp, "\"$(winepath -w " + shell_quote(tmp) +
					 ")\" \"$(winepath -w " +
					 shell_quote(program) + ")\"");
}

// The command that runs kiv with the calls that spec names failed, each
// failure logged to log, and its copies made in tmp.
std::string failing_command(const std::string &spec, const std::string &log,
			    const fs::path &tmp)
{
	if (!launched())
		return failing(spec, log) + program_command();
	return "env KIV_FAIL=" + shell_quote(spec) +
	       " KIV_FAIL_LOG=" + shell_quote(log) + " " +
	       with_temp_folder(windows_faults, tmp);
}

// Runs s with the calls that spec names failed, beside those that s always
// fails, in a folder of its own whose temporary folder TMPDIR names.
Failed run_failing(const Setting &s, const std::string &spec)
{
	Folder folder;
	folder.write("kiv_dane.txt", s.input);
	if (s.old)
		folder.write("kiv_odp.txt", *s.old);
	// kiv's temporary folder: TMPDIR, or under wine, which keeps its own
	// files in TMPDIR, a folder of kiv.exe's alone.
	const fs::path root = folder.dir().parent_path();
	const fs::path tmp = root / (launched() ? "windows-tmp" : "tmp");
	fs::create_directory(tmp);
	const std::string joined = s.always.empty() ? spec
				   : spec.empty()   ? s.always
						    : s.always + "," + spec;
	Failed failed;
	failed.run = folder.run_command(
	    joined.empty()
		? program_command()
		: failing_command(joined, (root / "fail.log").string(), tmp),
	    "", (launched() ? "" : "export TMPDIR=../tmp\n") + s.before);
	failed.result = folder.read("kiv_odp.txt");
	failed.log = folder.read("../fail.log").value_or("");
	failed.copy_left = !fs::is_empty(tmp);
	return failed;
}

// Whether the Nth call of kind was failed in the run.
bool met(const Failed &failed, const std::string &kind, int n)
{
	return ("\n" + failed.log)
		   .find("\n" + kind + " " + std::to_string(n) + " ") !=
	       std::string::npos;
}

// The result files a run may leave that stopped between two records: what
// was there, and then whole lines of what the untouched run appended.
bool whole_lines_of(const std::optional<std::string> &old,
		    const std::string &all, const std::string &left)
{
	const std::string was = old.value_or("");
	if (left == was)
		return true;
	return left.size() > was.size() && left.back() == '\n' &&
	       all.compare(0, left.size(), left) == 0;
}

std::string reason_of(const std::string &action)
{
	static const struct {
		const char *name;
		int value;
	} errnos[] = {
	    {"EACCES", EACCES},       {"EIO", EIO},         {"ENOSPC", ENOSPC},
	    {"EMFILE", EMFILE},       {"ENOLCK", ENOLCK},   {"EAGAIN", EAGAIN},
	    {"EINVAL", EINVAL},       {"EPERM", EPERM},     {"EFBIG", EFBIG},
	    {"ENOSYS", ENOSYS},       {"ENFILE", ENFILE},   {"EDQUOT", EDQUOT},
	    {"EOVERFLOW", EOVERFLOW}, {"EDEADLK", EDEADLK}, {"EEXIST", EEXIST},
	    {"EROFS", EROFS}};
	// The words a Windows error is given, as a POSIX system has them for
	// the same fault; any other is an input/output error.
	static const struct {
		const char *name, *words;
	} windows_errors[] = {
	    {"ERROR_ACCESS_DENIED", "Permission denied"},
	    {"ERROR_SHARING_VIOLATION", "in use by another program"},
	    {"ERROR_TOO_MANY_OPEN_FILES", "Too many open files"},
	    {"ERROR_DISK_FULL", "No space left on device"},
	    {"ERROR_NOT_ENOUGH_MEMORY", "out of memory"},
	    {"ERROR_NO_DATA", "Broken pipe"},
	    {"ERROR_FILE_NOT_FOUND", "No such file or directory"},
	    {"ERROR_INVALID_HANDLE", "Bad file descriptor"},
	};
	if (action == "ENOMEM")
		return "out of memory";
	if (action == "nothing")
		return std::strerror(EIO); // a write that moves nothing
	for (const auto &e : errnos)
		if (action == e.name)
			return std::strerror(e.value);
	for (const auto &e : windows_errors)
		if (action == e.name)
			return e.words;
	if (starts_with(action, "ERROR_"))
		return "Input/output error";
	return "?";
}

// What a run with one call failed owes the user, against the untouched run
// of s: all of it, as if nothing had failed; or a stop between two records,
// said in one line that ends with the system's reason, the trace as far as
// it went and whole lines in the result file; and no copy of the input left
// behind.
void expect_owed(const Setting &s, const Failed &untouched,
		 const Failed &failed, const std::string &kind,
		 const std::string &action, const char *words = nullptr)
{
	SCOPED_TRACE("failed: " + failed.log);
	if (failed.run.status == 0) {
		EXPECT_EQ(failed.run.out, untouched.run.out);
		EXPECT_EQ(failed.result, untouched.result);
		// A note that cannot be written is lost; the run is done.
		if (!((kind == "write" || kind == "WriteFile") &&
		      failed.run.err.empty())) {
			EXPECT_EQ(failed.run.err, untouched.run.err);
		}
		EXPECT_FALSE(failed.copy_left) << "a copy is left behind";
		return;
	}
	EXPECT_EQ(failed.run.status, 1) << failed.run.err;
	EXPECT_NE(action, "short") << "a short read or write is no fault";
	EXPECT_NE(action, "EINTR") << "a signal is no fault";
	const std::string &err = failed.run.err;
	const std::string reason =
	    text((words != nullptr ? words : reason_of(action)) + "\n");
	EXPECT_TRUE(starts_with(err, "kiv: ") && err.size() >= reason.size() &&
		    err.compare(err.size() - reason.size(), reason.size(),
				reason) == 0 &&
		    err.find('\n') == err.size() - 1)
	    << err << "is not one line with the system's reason";
	EXPECT_EQ(
	    untouched.run.out.compare(0, failed.run.out.size(), failed.run.out),
	    0)
	    << "the trace is not the untouched run's as far as it went";
	EXPECT_TRUE(failed.result == s.old ||
		    whole_lines_of(s.old, untouched.result.value_or(""),
				   failed.result.value_or("")))
	    << "the result file is not whole lines: "
	    << failed.result.value_or("(none)");
	// A copy whose name cannot be removed stays, as it would in a
	// folder that refuses to remove it.
	if (kind != "unlink" && kind != "DeleteFileW") {
		EXPECT_FALSE(failed.copy_left) << "a copy is left behind";
	}
}

const Setting settings[] = {
    // An old last line without its line end, which the run ends; but
    // not when the result file may be written and not read, as a second
    // open without the right to read has it.
    {"RegularInput", seven_and_two, result_text(3), "", "", "open:2:EACCES"},
    {"NoResultFile", "3 7 2 5", std::nullopt, "", ""},
    {"Fifo", seven_and_two, result_line(3), through_a_fifo, ""},
    // A file system without unnamed files: the copy is named, then
    // unnamed at once.
    {"FifoWithoutUnnamedFiles", seven_and_two, std::nullopt, through_a_fifo,
     "open_tmpfile:1+:EOPNOTSUPP"},
    {"Utf16", utf16("3\r\n7 -2147483648\r\n", true), std::nullopt, "", ""},
};

// Fails the Nth call of a kind with a chosen answer until a run meets none;
// a message gives words, or the answer's own.
void fail_in_turn(const Setting &s, const Failed &untouched, const char *kind,
		  const char *action, const char *words = nullptr)
{
	for (int n = 1;; ++n) {
		const std::string spec =
		    std::string(kind) + ":" + std::to_string(n) + ":" + action;
		SCOPED_TRACE(spec);
		if (spec == s.unlike)
			continue;
		const Failed failed = run_failing(s, spec);
		if (!met(failed, kind, n)) {
			EXPECT_EQ(failed.run.status, 0);
			EXPECT_EQ(failed.run.err, untouched.run.err);
			EXPECT_EQ(failed.run.out, untouched.run.out);
			EXPECT_EQ(failed.result, untouched.result);
			return;
		}
		expect_owed(s, untouched, failed, kind, action, words);
		ASSERT_LT(n, 50) << "more calls than any run makes";
	}
}

class EveryCall : public testing::TestWithParam<Setting>
{
};

// Fails the 1st call of each kind, then the 2nd, and so on until a run
// meets no failure, as SQLite's I/O error tests do; a run that meets none
// is the untouched run, exactly.
TEST_P(EveryCall, FailedInTurn)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	const Setting &s = GetParam();
	const Failed untouched = run_failing(s, "");
	ASSERT_EQ(untouched.run.status, 0) << untouched.run.err;
	const struct {
		const char *kind, *action;
	} failures[] = {
	    {"open", "EACCES"},
	    {"open", "EMFILE"},
	    // The other answers open(2) allows: the system's table full, a
	    // file created on a full disk or a read-only one, and a wait for
	    // a FIFO's other end cut short by a signal, which is tried again.
	    {"open", "ENFILE"},
	    {"open", "ENOSPC"},
	    {"open", "EROFS"},
	    {"open", "EINTR"},
	    {"open_tmpfile", "ENOSPC"},
	    {"read", "EIO"},
	    {"read", "short"},
	    {"read", "EINTR"},
	    {"read", "EAGAIN"},
	    {"pread", "EIO"},
	    {"pread", "short"},
	    {"pread", "EINTR"},
	    {"write", "ENOSPC"},
	    {"write", "short"},
	    {"write", "EINTR"},
	    {"write", "nothing"},
	    // A quota's end, and a descriptor left non-blocking by whoever
	    // gave it, whose pipe is full.
	    {"write", "EDQUOT"},
	    {"write", "EAGAIN"},
	    {"close", "EIO"},
	    {"close", "EINTR"},
	    {"fstat", "EIO"},
	    {"fstat", "EOVERFLOW"},
	    {"stat", "EIO"},
	    {"stat", "EACCES"},
	    {"lock", "ENOLCK"},
	    {"lock", "EDEADLK"},
	    {"timer_create", "EAGAIN"},
	    {"timer_settime", "EINVAL"},
	    {"sigaction", "EINVAL"},
	    {"sigprocmask", "EINVAL"},
	    {"mkstemp", "EACCES"},
	    {"mkstemp", "EEXIST"},
	    {"unlink", "EPERM"},
	    {"malloc", "ENOMEM"},
	    {"getentropy", "ENOSYS"},
	    {"getentropy", "EIO"},
	};
	for (const auto &f : failures)
		fail_in_turn(s, untouched, f.kind, f.action);
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryCall, testing::ValuesIn(settings),
			 [](const auto &info) { return info.param.name; });

// The same of kiv.exe's calls, each in turn, under wine.
class EveryWindowsCall : public testing::TestWithParam<Setting>
{
};

TEST_P(EveryWindowsCall, FailedInTurn)
{
	if (!can_fail_windows_calls())
		GTEST_SKIP() << "fails kiv.exe's calls, under wine";
	const Setting &s = GetParam();
	const Failed untouched = run_failing(s, "");
	ASSERT_EQ(untouched.run.status, 0) << untouched.run.err;
	const struct {
		const char *kind, *action;
		const char *words = nullptr; // not the answer's own
	} failures[] = {
	    {"CreateFileA", "ERROR_ACCESS_DENIED"},
	    {"CreateFileA", "ERROR_SHARING_VIOLATION"},
	    {"CreateFileA", "ERROR_TOO_MANY_OPEN_FILES"},
	    {"CreateFileW", "ERROR_DISK_FULL"},
	    {"GetFileType", "ERROR_INVALID_HANDLE"},
	    {"GetFileAttributesA", "ERROR_ACCESS_DENIED"},
	    {"GetFileAttributesW", "ERROR_ACCESS_DENIED"},
	    {"GetTempFileNameW", "ERROR_ACCESS_DENIED"},
	    {"GetTempPathW", "ERROR_INVALID_PARAMETER"},
	    {"GetEnvironmentVariableW", "ERROR_NOT_ENOUGH_MEMORY"},
	    // A temporary folder's name longer than the room for it.
	    {"MultiByteToWideChar", "ERROR_INSUFFICIENT_BUFFER",
	     "File name too long"},
	    // One that is not UTF-8 names no folder there can be.
	    {"MultiByteToWideChar", "ERROR_NO_UNICODE_TRANSLATION",
	     "No such file or directory"},
	    {"WideCharToMultiByte", "ERROR_INSUFFICIENT_BUFFER"},
	    {"CommandLineToArgvW", "ERROR_NOT_ENOUGH_MEMORY"},
	    {"RtlGenRandom", "ERROR_GEN_FAILURE"},
	    {"CloseHandle", "ERROR_IO_DEVICE"},
	    {"DeleteFileW", "ERROR_ACCESS_DENIED"},
	    {"LockFileEx", "ERROR_IO_DEVICE"},
	    {"LockFileEx", "ERROR_NOT_SUPPORTED"},
	    {"UnlockFileEx", "ERROR_IO_DEVICE"},
	    {"GetFileInformationByHandle", "ERROR_IO_DEVICE"},
	    {"GetFileSizeEx", "ERROR_IO_DEVICE"},
	    {"ReadFile", "ERROR_IO_DEVICE"},
	    {"ReadFile", "ERROR_NETNAME_DELETED"},
	    {"ReadFile", "short"},
	    {"SetFileInformationByHandle", "ERROR_ACCESS_DENIED"},
	    {"WriteFile", "ERROR_DISK_FULL"},
	    {"WriteFile", "ERROR_NO_DATA"},
	    {"WriteFile", "short"},
	    {"WriteFile", "nothing"},
	    // A write or read cancelled before any stop, which is tried
	    // again as a POSIX one cut short by a signal is.
	    {"WriteFile", "ERROR_OPERATION_ABORTED"},
	    {"ReadFile", "ERROR_OPERATION_ABORTED"},
	    {"GetConsoleMode", "ERROR_INVALID_HANDLE"},
	    {"DuplicateHandle", "ERROR_NOT_ENOUGH_MEMORY"},
	    {"SetConsoleCtrlHandler", "ERROR_INVALID_PARAMETER"},
	    {"malloc", "ERROR_NOT_ENOUGH_MEMORY"},
	};
	for (const auto &f : failures)
		fail_in_turn(s, untouched, f.kind, f.action, f.words);
}

const Setting windows_settings[] = {
    {"RegularInput", seven_and_two, result_text(3), "", ""},
    {"NoResultFile", "3 7 2 5", std::nullopt, "", ""},
    {"Fifo", seven_and_two, result_line(3), through_a_fifo, ""},
    {"Utf16", utf16("3\r\n7 -2147483648\r\n", true), std::nullopt, "", ""},
};

INSTANTIATE_TEST_SUITE_P(Settings, EveryWindowsCall,
			 testing::ValuesIn(windows_settings),
			 [](const auto &info) { return info.param.name; });

// Where the calls of a scenario are failed, and what the user then sees.
struct Guard {
	const char *name;
	Setting setting;
	std::string spec;
	int status;
	std::string out;
	std::string err;
	std::optional<std::string> result;
	bool copy_stays = false; // as where its name cannot be removed
};

void PrintTo(const Guard &g, std::ostream *os)
{
	*os << g.name;
}

class Guards : public testing::TestWithParam<Guard>
{
};

// The result file g leaves, in the line ends of the program under test:
// what was there stays as it was written.
std::optional<std::string> as_written(const Guard &g)
{
	if (!g.result)
		return std::nullopt;
	const std::string old = g.setting.old.value_or("");
	if (!starts_with(*g.result, old))
		return text(*g.result);
	return old + text(g.result->substr(old.size()));
}

// Runs g and holds all it leaves to what g says, in the line ends of the
// program under test.
void expect_guarded(const Guard &g)
{
	const Failed failed = run_failing(g.setting, g.spec);
	SCOPED_TRACE("failed: " + failed.log);
	EXPECT_EQ(failed.run.status, g.status);
	EXPECT_EQ(failed.run.out, text(g.out));
	EXPECT_EQ(failed.run.err, text(g.err));
	EXPECT_EQ(failed.result, as_written(g));
	EXPECT_EQ(failed.copy_left, g.copy_stays) << "a copy is left behind";
}

TEST_P(Guards, HoldWhenCallsFail)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	expect_guarded(GetParam());
}

const std::string old_line = result_line(3);

// What a short write takes of a line: half of it, as fail_calls.cpp makes
// a short write.
std::string torn(const std::string &line)
{
	return line.substr(0, line.size() / 2);
}

// The result lines of seven_and_two are the 2nd and 4th writes, each after
// its value's trace, the 1st and 3rd; a write the system takes only part of
// is followed by one for the rest.  The 12th fstat and the 6th pread are those
// of the look at the end of the result file before a torn line is cut back.
const Guard torn_lines[] = {
    {"TornLineTakenBack",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:ENOSPC",
     1,
     trace(7),
     message("kiv_odp.txt", "No space left on device"),
     old_line},
    {"TornSecondLineTakenBack",
     {"", seven_and_two, old_line, "", ""},
     "write:4:short,write:5:ENOSPC",
     1,
     seven_and_two_trace,
     message("kiv_odp.txt", "No space left on device"),
     old_line + result_line(7)},
    // The line end put before the first line is part of what is taken
    // back.
    {"TornLineAfterAnUnendedOne",
     {"", seven_and_two, result_text(3), "", ""},
     "write:2:short,write:3:ENOSPC",
     1,
     trace(7),
     message("kiv_odp.txt", "No space left on device"),
     result_text(3)},
    {"TornLineOnAnEmptyFile",
     {"", seven_and_two, "", "", ""},
     "write:2:short,write:3:ENOSPC",
     1,
     trace(7),
     message("kiv_odp.txt", "No space left on device"),
     ""},
    // What stands at the end is another writer's: it is not cut.
    {"AnotherWriterAfterTheTornLine",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:foreign",
     1,
     trace(7),
     message("kiv_odp.txt",
	     "part of a line is left at its end: Input/output error"),
     old_line + torn(result_line(7)) + "foreign\n"},
    {"CutBackFails",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:ENOSPC,ftruncate:1:EIO",
     1,
     trace(7),
     message("kiv_odp.txt",
	     "part of a line is left at its end: No space left on device"),
     old_line + torn(result_line(7))},
    {"EndCannotBeRead",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:ENOSPC,pread:5:EIO",
     1,
     trace(7),
     message("kiv_odp.txt",
	     "part of a line is left at its end: No space left on device"),
     old_line + torn(result_line(7))},
    {"SizeUnknown",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:ENOSPC,fstat:13:EIO",
     1,
     trace(7),
     message("kiv_odp.txt",
	     "part of a line is left at its end: No space left on device"),
     old_line + torn(result_line(7))},
};

INSTANTIATE_TEST_SUITE_P(TornLines, Guards, testing::ValuesIn(torn_lines),
			 [](const auto &info) { return info.param.name; });

const Guard locks[] = {
    // A file system that has no locks at all: runs go on without, and
    // still end an unended last line.
    {"NoLocksHere",
     {"", seven_and_two, result_text(3), "", "lock:1+:EOPNOTSUPP"},
     "",
     0,
     seven_and_two_trace,
     "",
     result_text(3) + "\n" + seven_and_two_lines},
    {"NoLockCall",
     {"", seven_and_two, old_line, "", "lock:1+:ENOSYS"},
     "",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    // fcntl(2)'s third answer for a file that takes no such lock.
    {"NoLocksOfThisKind",
     {"", seven_and_two, old_line, "", "lock:1+:EINVAL"},
     "",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    // A lock another holds is EAGAIN or EACCES, as POSIX allows either:
    // the run says it waits, waits, and goes on.
    {"TakenAsEagain",
     {"", seven_and_two, old_line, "", ""},
     "lock:1:EAGAIN",
     0,
     seven_and_two_trace,
     waiting_notice,
     old_line + seven_and_two_lines},
    {"TakenAsEacces",
     {"", seven_and_two, old_line, "", ""},
     "lock:1:EACCES",
     0,
     seven_and_two_trace,
     waiting_notice,
     old_line + seven_and_two_lines},
};

INSTANTIATE_TEST_SUITE_P(Locks, Guards, testing::ValuesIn(locks),
			 [](const auto &info) { return info.param.name; });

// What kiv looks at of the result file once it is locked, failed: whether
// its name still names it, and how its text starts (for its mark).  The run
// fails before it writes, and the file is as it was.  (The 3rd pread is of
// its last byte, the 4th of its start: the 1st and 2nd are the input's.  The
// 2nd stat is of the result file's name once locked, the 3rd of the
// input's.)
const Guard looks[] = {
    {"ResultNameUnknownOnceLocked",
     {"", seven_and_two, old_line, "", ""},
     "stat:2:EIO",
     1,
     "",
     message("kiv_odp.txt", "Input/output error"),
     old_line},
    // A name that names nothing now, as stat(2) says it either way: the
    // input's is another file's, which ends the run; the result file's is
    // opened again, and is the same file.
    {"InputNameGoneOnceLocked",
     {"", seven_and_two, old_line, "", ""},
     "stat:3:ENOENT",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"InputNameGoneAsNotADirectory",
     {"", seven_and_two, old_line, "", ""},
     "stat:3:ENOTDIR",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"ResultNameGoneOnceLocked",
     {"", seven_and_two, old_line, "", ""},
     "stat:2:ENOENT",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"ResultNameGoneAsNotADirectory",
     {"", seven_and_two, old_line, "", ""},
     "stat:2:ENOTDIR",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"ResultStartUnreadable",
     {"", seven_and_two, result_text(3), "", ""},
     "pread:3:EIO",
     1,
     "",
     message("kiv_odp.txt", "Input/output error"),
     result_text(3)},
};

// No key for the input's fingerprints: the system has no source of random
// bytes, or cannot read it.  Nothing is made.
const Guard keys[] = {
    {"NoSourceOfRandomBytes",
     {"", seven_and_two, std::nullopt, "", ""},
     "getentropy:1:ENOSYS",
     1,
     "",
     message("kiv_dane.txt",
	     "a key for its fingerprints: Function not implemented"),
     std::nullopt},
    {"SourceOfRandomBytesUnreadable",
     {"", seven_and_two, old_line, "", ""},
     "getentropy:1:EIO",
     1,
     "",
     message("kiv_dane.txt", "a key for its fingerprints: Input/output error"),
     old_line},
};

INSTANTIATE_TEST_SUITE_P(Keys, Guards, testing::ValuesIn(keys),
			 [](const auto &info) { return info.param.name; });

// The system out of memory for a call is told as kiv's own shortage.
const Guard short_of_memory[] = {
    {"SystemCallOutOfMemory",
     {"", seven_and_two, old_line, "", ""},
     "open:1:ENOMEM",
     1,
     "",
     "kiv: out of memory\n",
     old_line},
};

INSTANTIATE_TEST_SUITE_P(ShortOfMemory, Guards,
			 testing::ValuesIn(short_of_memory),
			 [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Looks, Guards, testing::ValuesIn(looks),
			 [](const auto &info) { return info.param.name; });

// A file that cannot be told after it is opened is closed again, and the
// reason said is the first failure's; a result file whose close fails has
// its lines, and the run says so.
const Guard closes[] = {
    {"InputUnknownThenNotClosed",
     {"", seven_and_two, old_line, "", ""},
     "fstat:1:EIO,close:1:EBADF",
     1,
     "",
     message("kiv_dane.txt", "Input/output error"),
     old_line},
    {"ClosingTheResultFileFails",
     {"", seven_and_two, old_line, "", ""},
     "close:1:EIO",
     1,
     seven_and_two_trace,
     message("kiv_odp.txt", "Input/output error"),
     old_line + seven_and_two_lines},
    {"ClosingTheResultFileInterrupted",
     {"", seven_and_two, old_line, "", ""},
     "close:1:EINTR",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
};

INSTANTIATE_TEST_SUITE_P(Closes, Guards, testing::ValuesIn(closes),
			 [](const auto &info) { return info.param.name; });

// A read or a write that moves nothing, and gives 0 for it, as a system
// may for a write and must at a file's end: a write that moves nothing is
// no progress, for the console and the result file alike, and a file that
// ends before the size it had when opened has changed, whether the check
// or the run finds it.  A pipe that gives nothing has ended.
const Guard nothing_moved[] = {
    {"TraceWriteMovesNothing",
     {"", seven_and_two, old_line, "", ""},
     "write:1:nothing",
     1,
     "",
     message("standard output", "Input/output error"),
     old_line},
    {"LineWriteMovesNothing",
     {"", seven_and_two, old_line, "", ""},
     "write:2:nothing",
     1,
     trace(7),
     message("kiv_odp.txt", "Input/output error"),
     old_line},
    {"SecondLineWriteMovesNothing",
     {"", seven_and_two, old_line, "", ""},
     "write:4:nothing",
     1,
     seven_and_two_trace,
     message("kiv_odp.txt", "Input/output error"),
     old_line + result_line(7)},
    {"RestOfAShortWriteMovesNothing",
     {"", seven_and_two, old_line, "", ""},
     "write:2:short,write:3:nothing",
     1,
     trace(7),
     message("kiv_odp.txt", "Input/output error"),
     old_line},
    {"CheckReadsNothing",
     {"", seven_and_two, old_line, "", ""},
     "pread:1:nothing",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"RunReadsNothing",
     {"", seven_and_two, std::nullopt, "", ""},
     "pread:2:nothing",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     ""},
    {"PipeGivesNothing",
     {"", seven_and_two, old_line, through_a_fifo, ""},
     "read:1:nothing",
     1,
     "",
     refusal(1, "holds no numbers"),
     old_line},
};

INSTANTIATE_TEST_SUITE_P(NothingMoved, Guards, testing::ValuesIn(nothing_moved),
			 [](const auto &info) { return info.param.name; });

// What tells the result file from the input, failed: the run fails, and
// neither is written.
const Guard linked[] = {
    {"FactsOfTheInputUnknown",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "fstat:4:EIO",
     1,
     "",
     message("kiv_dane.txt", "Input/output error"),
     seven_and_two},
    {"FactsOfTheResultFileUnknown",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "fstat:5:EIO",
     1,
     "",
     message("kiv_dane.txt", "Input/output error"),
     seven_and_two},
    // Standard output is the result file, opened without >>: the result
    // file's facts, to tell it by, cannot be had.
    {"FactsOfTheResultFileUnknownBesideTheOutput",
     {"", seven_and_two, std::nullopt, "ln -s ../out kiv_odp.txt", ""},
     "fstat:6:EIO",
     1,
     "",
     message("kiv_odp.txt", "Input/output error"),
     ""},
};

INSTANTIATE_TEST_SUITE_P(Linked, Guards, testing::ValuesIn(linked),
			 [](const auto &info) { return info.param.name; });

const Guard copies[] = {
    // An empty TMPDIR is no folder: the system's own is taken.
    {"EmptyTemporaryFolder",
     {"", seven_and_two, std::nullopt, through_a_fifo + "\nexport TMPDIR=", ""},
     "",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    {"WithoutUnnamedFiles",
     {"", seven_and_two, std::nullopt, through_a_fifo,
      "open_tmpfile:1+:EOPNOTSUPP"},
     "",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    // Where unnamed files are had, no name is made for the copy.
    {"UnnamedFileNeedsNoName",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "mkstemp:1+:EACCES",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    // The other answers of a system that has no unnamed files: a name is
    // made all the same.
    {"UnnamedFileTakenForAFolder",
     {"", seven_and_two, std::nullopt, through_a_fifo,
      "open_tmpfile:1+:EISDIR"},
     "",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    {"UnnamedFileNotKnown",
     {"", seven_and_two, std::nullopt, through_a_fifo,
      "open_tmpfile:1+:EINVAL"},
     "",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    // But an unnamed file that fails for want of room is a failure: no
    // name is tried.
    {"UnnamedFileWithoutRoom",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "open_tmpfile:1:ENOSPC",
     1,
     "",
     message("kiv_dane.txt",
	     "keeping a copy in ../tmp: No space left on device"),
     std::nullopt},
    {"CopyCannotBeWritten",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "write:1:EIO",
     1,
     "",
     message("kiv_dane.txt", "keeping a copy in ../tmp: Input/output error"),
     std::nullopt},
    // The reason is the copy's own, whatever fails after it.
    {"CopyCannotBeWrittenThenAReadIsInterrupted",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "write:1:ENOSPC,read:2:EINTR",
     1,
     "",
     message("kiv_dane.txt",
	     "keeping a copy in ../tmp: No space left on device"),
     std::nullopt},
    // Whatever the system's reason, it is the one said.
    {"CopyCannotBeWrittenAsNotPermitted",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "write:1:EPERM",
     1,
     "",
     message("kiv_dane.txt",
	     "keeping a copy in ../tmp: Operation not permitted"),
     std::nullopt},
    // A copy that keeps its name would stay after the run: refused.
    {"CopyCannotBeUnnamed",
     {"", seven_and_two, std::nullopt, through_a_fifo,
      "open_tmpfile:1+:EOPNOTSUPP"},
     "unlink:1:EPERM",
     1,
     "",
     message("kiv_dane.txt",
	     "keeping a copy in ../tmp: Operation not permitted"),
     std::nullopt,
     true},
    {"CopyCannotBeRead",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "pread:1:EIO",
     1,
     "",
     message("kiv_dane.txt", "reading its copy: Input/output error"),
     ""},
};

// A temporary folder on a file system without unnamed files, whose name
// with the copy's, and the NUL after, makes a path of one byte less than
// PATH_MAX, PATH_MAX and one more: the copy's name is made, in a folder that
// is not there, or the folder's name is too long to hold it.
Guard long_folder(std::size_t path)
{
	const std::string copy = "/kiv-XXXXXX";
	std::string folder;
	while (folder.size() + copy.size() + 1 < path)
		folder += folder.size() % 201 == 0 ? '/' : 'd';
	const std::string shown = shortened(folder);
	const std::size_t path_max = 4096;
	return {path < path_max    ? "PathOneShortOfPathMax"
		: path == path_max ? "PathOfPathMax"
				   : "PathPastPathMax",
		{"", seven_and_two, std::nullopt,
		 through_a_fifo + "\nexport TMPDIR=" + folder,
		 "open_tmpfile:1+:EOPNOTSUPP"},
		"",
		1,
		"",
		message("kiv_dane.txt",
			"keeping a copy in " + shown + ": " +
			    (path <= path_max ? "No such file or directory"
					      : "File name too long")),
		std::nullopt};
}

const Guard long_folders[] = {long_folder(4095), long_folder(4096),
			      long_folder(4097)};

INSTANTIATE_TEST_SUITE_P(LongFolders, Guards, testing::ValuesIn(long_folders),
			 [](const auto &info) { return info.param.name; });

// What fails of the stop set-up comes before the result file is made.
const Guard set_up[] = {
    {"StopSetUpFails",
     {"", seven_and_two, std::nullopt, "", ""},
     "sigaction:1:EINVAL",
     1,
     "",
     message("stop signals", "Invalid argument"),
     std::nullopt},
    {"NoTimerToBeHad",
     {"", seven_and_two, std::nullopt, "", ""},
     "timer_create:1+:EAGAIN",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    // Ignoring the file-size signal is the next, and where it cannot be,
    // a write past the limit ends the run as before: the run goes on.
    {"FileSizeSignalNotIgnored",
     {"", seven_and_two, std::nullopt, "", ""},
     "sigaction:2:EINVAL",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    // Deferring the stops comes once the result file is open: a result
    // file that was not there is left, empty.
    {"DeferringStopsFails",
     {"", seven_and_two, std::nullopt, "", ""},
     "sigaction:3:EINVAL",
     1,
     "",
     message("stop signals", "Invalid argument"),
     ""},
    {"DeferringAStopFails",
     {"", seven_and_two, std::nullopt, "", ""},
     "sigaction:4:EINVAL",
     1,
     "",
     message("stop signals", "Invalid argument"),
     ""},
    // Where the alarm stands in for the timer, its handler is the last
    // set.
    {"DeferringTheAlarmFails",
     {"", seven_and_two, std::nullopt, "", ""},
     "timer_create:1+:EAGAIN,sigaction:9:EINVAL",
     1,
     "",
     message("stop signals", "Invalid argument"),
     ""},
};

INSTANTIATE_TEST_SUITE_P(SetUp, Guards, testing::ValuesIn(set_up),
			 [](const auto &info) { return info.param.name; });

const std::string waiting_behind_another_run = holding_until_waiting(":");

const Guard lock_failures[] = {
    // A lock that cannot be had is a failure, not a file system without
    // locks: nothing is written.
    {"LockFails",
     {"", seven_and_two, old_line, "", ""},
     "lock:1:ENOLCK",
     1,
     "",
     message("kiv_odp.txt", "No locks available"),
     old_line},
    // So is a failed wait behind another run's lock.
    {"WaitForTheLockFails",
     {"", seven_and_two, old_line, waiting_behind_another_run, ""},
     "lock:2:ENOLCK",
     1,
     "",
     waiting_notice + message("kiv_odp.txt", "No locks available"),
     old_line},
    // A wait that fails as a lock that is taken would: not taken for
    // one, nor waited for again.
    {"WaitForTheLockFailsAsBusy",
     {"", seven_and_two, old_line, waiting_behind_another_run, ""},
     "lock:2:EAGAIN",
     1,
     "",
     waiting_notice +
	 message("kiv_odp.txt", "Resource temporarily unavailable"),
     old_line},
};

INSTANTIATE_TEST_SUITE_P(LockFailures, Guards, testing::ValuesIn(lock_failures),
			 [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Copies, Guards, testing::ValuesIn(copies),
			 [](const auto &info) { return info.param.name; });

// The answers of kiv.exe's calls that mean more than a failure, under wine
// (tests/win32_faults.cpp).
class WindowsGuards : public testing::TestWithParam<Guard>
{
};

TEST_P(WindowsGuards, HoldWhenCallsFail)
{
	if (!can_fail_windows_calls())
		GTEST_SKIP() << "fails kiv.exe's calls, under wine";
	expect_guarded(GetParam());
}

// The exit status of a console program that a console event stopped,
// STATUS_CONTROL_C_EXIT, as wine gives it to a POSIX parent.
const int stopped_by_event = 0xC000013A & 0xFF;

const std::string three_values = "3 7 2 5";

const Guard windows_locks[] = {
    // Another run holds the lock: waited for, said once.
    {"LockHeldElsewhere",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_LOCK_VIOLATION",
     0,
     seven_and_two_trace,
     waiting_notice,
     old_line + seven_and_two_lines},
    // The wait for it fails as a lock held would: not taken for one.
    {"LockHeldWhileWaiting",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_LOCK_VIOLATION,LockFileEx:2:ERROR_LOCK_VIOLATION",
     1,
     "",
     waiting_notice + message("kiv_odp.txt", "in use by another program"),
     old_line},
    {"WaitFails",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_LOCK_VIOLATION,LockFileEx:2:ERROR_IO_DEVICE",
     1,
     "",
     waiting_notice + message("kiv_odp.txt", "Input/output error"),
     old_line},
    // A file system without locks, said either way, at once or once
    // waiting: the run goes on as the only one.
    {"LocksNotSupported",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_NOT_SUPPORTED",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"LocksAnInvalidFunction",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_INVALID_FUNCTION",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"LocksNotSupportedOnceWaiting",
     {"", seven_and_two, old_line, "", ""},
     "LockFileEx:1:ERROR_LOCK_VIOLATION,LockFileEx:2:ERROR_INVALID_FUNCTION",
     0,
     seven_and_two_trace,
     waiting_notice,
     old_line + seven_and_two_lines},
};

INSTANTIATE_TEST_SUITE_P(Locks, WindowsGuards, testing::ValuesIn(windows_locks),
			 [](const auto &info) { return info.param.name; });

// Of three blocks of 64 KiB and more, 7 its last value.
const std::string written_over_input = "100000\n" + repeat("7\n", 100000);

const Guard windows_opens[] = {
    // The result file without the right to write it whole: opened to
    // read and append, and an unended old line ended.
    {"ResultOnlyAppended",
     {"", seven_and_two, result_text(3), "", ""},
     "CreateFileA:2:ERROR_ACCESS_DENIED",
     0,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    // Nor the right to read it: appended to as it stands.
    {"ResultNotRead",
     {"", seven_and_two, result_text(3), "", ""},
     "CreateFileA:2:ERROR_ACCESS_DENIED,CreateFileA:3:ERROR_ACCESS_DENIED",
     0,
     seven_and_two_trace,
     "",
     result_text(3) + seven_and_two_lines},
    {"ResultRefused",
     {"", seven_and_two, old_line, "", ""},
     "CreateFileA:2+:ERROR_ACCESS_DENIED",
     1,
     "",
     message("kiv_odp.txt", "Permission denied"),
     old_line},
    // Refused for another reason than the access asked for: not tried
    // again with less.
    {"ResultInUse",
     {"", seven_and_two, old_line, "", ""},
     "CreateFileA:2:ERROR_SHARING_VIOLATION",
     1,
     "",
     message("kiv_odp.txt", "in use by another program"),
     old_line},
    // The input's kind that cannot be told: said with the system's
    // reason, the handle given back.
    {"InputsKindNotTold",
     {"", seven_and_two, old_line, "", ""},
     "GetFileType:1:ERROR_IO_DEVICE",
     1,
     "",
     message("kiv_dane.txt", "Input/output error"),
     old_line},
    {"ResultsKindNotTold",
     {"", seven_and_two, old_line, "", ""},
     "GetFileType:3:ERROR_IO_DEVICE",
     1,
     "",
     message("kiv_odp.txt", "Input/output error"),
     old_line},
    // A handle that may not read, as POSIX says it.
    {"InputNotRead",
     {"", seven_and_two, old_line, "", ""},
     "ReadFile:1:ERROR_ACCESS_DENIED",
     1,
     "",
     message("kiv_dane.txt", "Bad file descriptor"),
     old_line},
    // A regular input's end, or a pipe's, before the end it had.
    {"InputEndsEarly",
     {"", seven_and_two, old_line, "", ""},
     "ReadFile:1:ERROR_HANDLE_EOF",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"InputsWriterGone",
     {"", seven_and_two, old_line, "", ""},
     "ReadFile:1:ERROR_BROKEN_PIPE",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    // Two names of one file whose indexes differ past their 32nd bit are
    // two files, as NTFS and ReFS number them: the result file is not
    // taken for the input; without the difference, it is.
    {"IndexesDifferPastThirtyTwoBits",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "GetFileInformationByHandle:2:high",
     0,
     seven_and_two_trace,
     "",
     seven_and_two + "\n" + seven_and_two_lines},
    // Or on two volumes, of one index.
    {"VolumesDiffer",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "GetFileInformationByHandle:2:volume",
     0,
     seven_and_two_trace,
     "",
     seven_and_two + "\n" + seven_and_two_lines},
    // The input's name, looked at once the result file is locked, names
    // a file whose index differs from the opened one's past its 32nd bit,
    // or that is on another volume: another file.
    {"NamedInputsIndexDiffers",
     {"", seven_and_two, old_line, "", ""},
     "GetFileInformationByHandle:9:high",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"NamedInputsVolumeDiffers",
     {"", seven_and_two, old_line, "", ""},
     "GetFileInformationByHandle:10:volume",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    // Written over in its last block, its size the same, between the
    // check and the lock, which the run did not wait for: its new time
    // says so, and every block is held against what the check read
    // before a line is appended.
    {"WrittenOverBeforeTheLock",
     {"", written_over_input, old_line,
      "(for i in $(seq 6000); do test -e held && break; sleep 0.01; done; "
      "printf 2 | dd of=kiv_dane.txt bs=1 seek=" +
	  std::to_string(written_over_input.size() - 2) +
	  " conv=notrunc 2>/dev/null; touch go) &",
      ""},
     "LockFileEx:1:hold",
     1,
     "",
     message("kiv_dane.txt",
	     "changed while kiv was running; 0 result lines appended"),
     old_line},
    {"IndexesDifferInTheirTopBit",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "GetFileInformationByHandle:2:top",
     0,
     seven_and_two_trace,
     "",
     seven_and_two + "\n" + seven_and_two_lines},
    {"IndexesTheSame",
     {"", seven_and_two, std::nullopt, "ln kiv_dane.txt kiv_odp.txt", ""},
     "GetFileInformationByHandle:4:high",
     1,
     "",
     message("kiv_odp.txt", "is the input file, kiv_dane.txt"),
     seven_and_two},
};

// A line the system took part of, then no more: taken back, or said to be
// left where it cannot be cut.
const Guard windows_torn_lines[] = {
    {"TornLineTakenBack",
     {"", seven_and_two, old_line, "", ""},
     "WriteFile:2:short,WriteFile:3:ERROR_DISK_FULL",
     1,
     trace(7),
     message("kiv_odp.txt", "No space left on device"),
     old_line},
    {"CutBackFails",
     {"", seven_and_two, old_line, "", ""},
     "WriteFile:2:short,WriteFile:3:ERROR_DISK_FULL,"
     "SetFileInformationByHandle:1:ERROR_ACCESS_DENIED",
     1,
     trace(7),
     message("kiv_odp.txt",
	     "part of a line is left at its end: No space left on device"),
     old_line + torn(result_line(7))},
};

INSTANTIATE_TEST_SUITE_P(TornLines, WindowsGuards,
			 testing::ValuesIn(windows_torn_lines),
			 [](const auto &info) { return info.param.name; });

// What the system must give for the run to go on, and the close that
// reports a fault in what was written.
const Guard windows_keys_and_closes[] = {
    {"KeyCannotBeDrawn",
     {"", seven_and_two, old_line, "", ""},
     "RtlGenRandom:1:ERROR_GEN_FAILURE",
     1,
     "",
     message("kiv_dane.txt", "a key for its fingerprints: Input/output error"),
     old_line},
    // What a stop needs, not had: nothing is read or written.
    {"NoThreadToCancel",
     {"", seven_and_two, old_line, "", ""},
     "DuplicateHandle:1:ERROR_NOT_ENOUGH_MEMORY",
     1,
     "",
     message("", "out of memory"),
     old_line},
    {"NoConsoleHandler",
     {"", seven_and_two, old_line, "", ""},
     "SetConsoleCtrlHandler:1:ERROR_INVALID_PARAMETER",
     1,
     "",
     message("", "stop signals: Input/output error"),
     old_line},
    // The command line that cannot be had in UTF-8, the program's own
    // name among it: nothing is read or written.
    {"CommandLineNotConverted",
     {"", seven_and_two, old_line, "", ""},
     "WideCharToMultiByte:1:ERROR_INSUFFICIENT_BUFFER",
     1,
     "",
     message("", "the command line: Input/output error"),
     old_line},
    {"ResultCloseFails",
     {"", seven_and_two, old_line, "", ""},
     "CloseHandle:3:ERROR_IO_DEVICE",
     1,
     seven_and_two_trace,
     message("kiv_odp.txt", "Input/output error"),
     old_line + seven_and_two_lines},
};

INSTANTIATE_TEST_SUITE_P(KeysAndCloses, WindowsGuards,
			 testing::ValuesIn(windows_keys_and_closes),
			 [](const auto &info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Opens, WindowsGuards, testing::ValuesIn(windows_opens),
			 [](const auto &info) { return info.param.name; });

// The copy of a pipe, in the folder Windows names, or TMP, or TEMP.
const Guard windows_temporary_folders[] = {
    {"TempPathLongerThanItsRoom",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "GetTempPathW:1:long",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    {"TempPathLongerThanItsRoomTmpAlone",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "GetTempPathW:1:long,GetEnvironmentVariableW:2+:ERROR_ENVVAR_NOT_FOUND",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    {"TempPathNoneButTemp",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "GetTempPathW:1:ERROR_INVALID_PARAMETER,"
     "GetEnvironmentVariableW:1:ERROR_ENVVAR_NOT_FOUND",
     0,
     seven_and_two_trace,
     "",
     seven_and_two_lines},
    {"TempPathNone",
     {"", seven_and_two, std::nullopt, through_a_fifo, ""},
     "GetTempPathW:1:ERROR_INVALID_PARAMETER,"
     "GetEnvironmentVariableW:1+:ERROR_ENVVAR_NOT_FOUND",
     1,
     "",
     message("kiv_dane.txt", "keeping a copy: No such file or directory"),
     std::nullopt},
};

// The copy refused, and its name then not removed: the reason given is the
// refusal's, after the folder, which is the wine prefix's own.
TEST(WindowsCopy, RefusedAndNotRemoved)
{
	if (!can_fail_windows_calls())
		GTEST_SKIP() << "fails kiv.exe's calls, under wine";
	const Failed failed = run_failing(
	    {"", seven_and_two, std::nullopt, through_a_fifo, ""},
	    "CreateFileW:1:ERROR_DISK_FULL,DeleteFileW:1:ERROR_ACCESS_DENIED");
	EXPECT_EQ(failed.run.status, 1);
	const std::string reason = text(": No space left on device\n");
	EXPECT_TRUE(
	    starts_with(failed.run.err,
			"kiv: kiv_dane.txt: keeping a copy in ") &&
	    failed.run.err.size() > reason.size() &&
	    failed.run.err.compare(failed.run.err.size() - reason.size(),
				   reason.size(), reason) == 0)
	    << failed.run.err;
	EXPECT_EQ(failed.result, std::nullopt);
	EXPECT_TRUE(failed.copy_left) << "the name is said to stay";
}

// The copy is a file of kiv.exe's own making: the files a user has in the
// folder, named as Windows names its temporary files, are left as they
// were.
TEST(WindowsCopy, TheFolderKeepsItsOwnFiles)
{
	if (!can_fail_windows_calls())
		GTEST_SKIP() << "sets kiv.exe's temporary folder, under wine";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	const fs::path tmp = folder.dir().parent_path() / "windows-tmp";
	fs::create_directory(tmp);
	const std::string names[] = {"kiv0.tmp", "kiv1.tmp", "kiv2.tmp",
				     "KIVFFFF.TMP"};
	for (const std::string &name : names)
		folder.write("../windows-tmp/" + name, name);
	const Outcome run = folder.run_command(
	    with_temp_folder(std::getenv("KIV_PROGRAM"), tmp), "",
	    through_a_fifo);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(folder.read("kiv_odp.txt"), text(seven_and_two_lines));
	for (const std::string &name : names)
		EXPECT_EQ(folder.read("../windows-tmp/" + name), name);
	EXPECT_EQ(std::distance(fs::directory_iterator(tmp),
				fs::directory_iterator()),
		  std::size(names));
}

// The room for an argument of no letters, its NUL alone, not had: out of
// memory, as for any other.
TEST(WindowsArguments, EmptyOneWithoutMemory)
{
	if (!can_fail_windows_calls())
		GTEST_SKIP() << "fails kiv.exe's calls, under wine";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	const Outcome run = folder.run_command(
	    "env KIV_FAIL=malloc:3:ERROR_NOT_ENOUGH_MEMORY " +
	    under_wine(windows_faults, "''"));
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, text(message("", "out of memory")));
	EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(TemporaryFolders, WindowsGuards,
			 testing::ValuesIn(windows_temporary_folders),
			 [](const auto &info) { return info.param.name; });

// Ctrl-C, Ctrl-Break and closing the console, which wine cannot send
// (tests/signals_test.cpp), given by the table on a thread of their own
// as Windows gives them: the 3rd write is the second record's trace, which
// is finished, and the run ends as a console program stopped by Ctrl-C
// does.  Before the run defers stops, one ends it at once.
const Guard windows_events[] = {
    {"CtrlC",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:c",
     stopped_by_event,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"CtrlBreak",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:break",
     stopped_by_event,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    {"ConsoleClosed",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:close",
     stopped_by_event,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    // A second event while the first's record is finished changes
    // nothing.
    {"CtrlCThenCtrlBreak",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:c,WriteFile:4:break",
     stopped_by_event,
     seven_and_two_trace,
     "",
     old_line + seven_and_two_lines},
    // After a stop, a write cancelled as stalled is given up, and the run
    // ends as stopped, saying nothing of it; any other fault is said.
    {"StalledWriteGivenUpAfterAStop",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:c,WriteFile:4:ERROR_OPERATION_ABORTED",
     stopped_by_event,
     seven_and_two_trace,
     "",
     old_line + result_line(7)},
    {"FullDiskAfterAStop",
     {"", three_values, old_line, "", ""},
     "WriteFile:3:c,WriteFile:4:ERROR_DISK_FULL",
     stopped_by_event,
     seven_and_two_trace,
     message("kiv_odp.txt", "No space left on device"),
     old_line + result_line(7)},
    {"CtrlBreakBeforeTheResultFileIsOpened",
     {"", three_values, old_line, "", ""},
     "CreateFileA:2:break",
     stopped_by_event,
     "",
     "",
     old_line},
};

INSTANTIATE_TEST_SUITE_P(Events, WindowsGuards,
			 testing::ValuesIn(windows_events),
			 [](const auto &info) { return info.param.name; });

} // namespace
