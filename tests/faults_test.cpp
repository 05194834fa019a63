// What a run does when its files, its standard streams or its system fail
// it: it says so once, exits 1, and leaves only whole lines.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string seven_and_two = "3 7 2";
const std::string seven_and_two_lines = "7 | 1\n2 | 4\n";

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.rfind(prefix, 0) == 0;
}

TEST(Input, FolderOfThatName)
{
	Folder folder;
	fs::create_directory(folder.dir() / "kiv_dane.txt");
	Outcome run = folder.run();
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_TRUE(starts_with(run.err, "kiv: kiv_dane.txt: ")) << run.err;
	EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
}

TEST(Input, Unreadable)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX permissions";
	Folder folder;
	const std::string kiv = folder.bound_user_command();
	if (kiv.empty())
		GTEST_SKIP()
		    << "cannot run kiv as a user that permissions bind";
	folder.write("kiv_dane.txt", seven_and_two);
	fs::permissions(folder.dir() / "kiv_dane.txt", fs::perms::none);
	Outcome run = folder.run_command(kiv);
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "kiv: kiv_dane.txt: Permission denied\n");
	EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
}

TEST(Result, FolderOfThatName)
{
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	fs::create_directory(folder.dir() / "kiv_odp.txt");
	Outcome run = folder.run();
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_TRUE(starts_with(run.err, "kiv: kiv_odp.txt: ")) << run.err;
}

TEST(Result, UnwritableFolder)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX permissions";
	Folder folder;
	const std::string kiv = folder.bound_user_command();
	if (kiv.empty())
		GTEST_SKIP()
		    << "cannot run kiv as a user that permissions bind";
	folder.write("kiv_dane.txt", seven_and_two);
	fs::permissions(folder.dir(),
			fs::perms::owner_read | fs::perms::owner_exec |
			    fs::perms::others_read | fs::perms::others_exec);
	Outcome run = folder.run_command(kiv);
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err, "kiv: kiv_odp.txt: Permission denied\n");
}

// New lines are never glued to an old last line that lacks its line end.
TEST(Result, UnendedLastLineIsEnded)
{
	struct {
		std::string input, old, after;
	} cases[] = {
	    {seven_and_two, "3 | 4", "3 | 4\n" + seven_and_two_lines},
	    {seven_and_two, "", seven_and_two_lines},
	    {seven_and_two, "3 | 4\n", "3 | 4\n" + seven_and_two_lines},
	    {"1", "3 | 4", "3 | 4"},
	};
	for (const auto &c : cases) {
		Folder folder;
		folder.write("kiv_dane.txt", c.input);
		folder.write("kiv_odp.txt", text(c.old));
		Outcome run = folder.run();
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(folder.read("kiv_odp.txt"), text(c.after)) << c.old;
	}
}

TEST(Result, FullDisk)
{
	if (launched())
		GTEST_SKIP() << "needs /dev/full";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	fs::create_symlink("/dev/full", folder.dir() / "kiv_odp.txt");
	Outcome run = folder.run();
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, "kiv: kiv_odp.txt: No space left on device\n");
	// The run stops at the first line it cannot write.
	EXPECT_EQ(run.out, "7\n");
}

// Standard output that cannot be written ends the run before the record's
// result line; nothing but result lines ever reaches the result file.
TEST(Console, Fails)
{
	if (launched())
		GTEST_SKIP() << "needs /dev/full and POSIX descriptors";
	for (const char *redirect : {">/dev/full", ">&-"}) {
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		Outcome run = folder.run(redirect);
		EXPECT_EQ(run.status, 1) << redirect;
		EXPECT_TRUE(starts_with(run.err, "kiv: standard output: "))
		    << run.err;
		EXPECT_EQ(folder.read("kiv_dane.txt"), seven_and_two);
		EXPECT_EQ(folder.read("kiv_odp.txt"), "") << redirect;
	}
}

// A fault, the input it meets, and all it leaves: exit status, standard
// error, and the bytes of the result file (or of what a reader of it got).
struct Fault {
	const char *name;
	bool posix; // needs POSIX descriptors, FIFOs or flock(1)
	std::string input;
	std::string before; // shell run in the folder first
	std::string redirect;
	int status;
	std::string err;
	std::optional<std::string> result;
	const char *result_name = "kiv_odp.txt";
};

void PrintTo(const Fault &f, std::ostream *os)
{
	*os << f.name;
}

// Holds the result file's lock until the run is waiting for it, then
// changes the input to changed.
std::string change_while_waiting(const std::string &changed)
{
	return "touch kiv_odp.txt\n"
	       "flock kiv_odp.txt sh -c 'touch held; for i in $(seq 3000); "
	       "do grep -q waiting ../err && break; sleep 0.01; done; "
	       "printf \"" +
	       changed +
	       "\" >kiv_dane.txt' &\n"
	       "until test -e held; do sleep 0.01; done";
}

const std::string through_a_fifo =
    "mv kiv_dane.txt data; mkfifo kiv_dane.txt; cat data >kiv_dane.txt &";
const std::string changed =
    "kiv: kiv_dane.txt: changed while kiv was running; ";

const Fault faults[] = {
    // Closed standard descriptors never stand in for the files.
    {"ClosedInputAndOutput", true, seven_and_two, "", "<&- >&-", 1,
     "kiv: standard output: Bad file descriptor\n", ""},
    {"ClosedOutputAndError", true, seven_and_two, "", ">&- 2>&-", 1, "", ""},
    {"ClosedInput", true, seven_and_two, "", "<&-", 0, "", seven_and_two_lines},

    // A FIFO as the result file is written as it is, never looked at.
    {"ResultFifoWithReader", true, seven_and_two,
     "mkfifo kiv_odp.txt; cat kiv_odp.txt >got &", "", 0, "",
     seven_and_two_lines, "got"},

    // The run reads no further than the check: its own trace, appended to
    // the input, is never glued onto the last value.
    {"TraceAppendedToInput", false, "3\n7\n123", "", ">>kiv_dane.txt", 0, "",
     "7 | 1\n123 | 4\n"},

    // An input that reads differently after the check says how much was
    // appended for it.
    {"InputChangedToZero", true, "3 7 2", change_while_waiting("3 7 0"), "", 1,
     waiting_notice + changed + "1 result line appended\n", "7 | 1\n"},
    {"InputChangedValue", true, "3 7 2", change_while_waiting("3 7 3"), "", 1,
     waiting_notice + changed + "2 result lines appended\n", "7 | 1\n3 | 4\n"},
    {"InputShrank", true, "3 7 2", change_while_waiting("3 7"), "", 1,
     waiting_notice + changed + "1 result line appended\n", "7 | 1\n"},
    {"InputCountChanged", true, "3 7 2", change_while_waiting("1 7 2"), "", 1,
     waiting_notice + changed + "0 result lines appended\n", ""},

    // Input that cannot be read twice is read once, and kept.
    {"InputFifo", true, seven_and_two, through_a_fifo, "", 0, "",
     seven_and_two_lines},
    // kiv opens the pipe again by that name, so it must have a writer
    // still when kiv gets there: this one stays until kiv shows a value,
    // which it does once it has read a block, before the end of the input.
    {"InputStandardInputPipe", true,
     seven_and_two + std::string(70000, ' ') + "\n",
     "mv kiv_dane.txt data; ln -s /dev/stdin kiv_dane.txt; mkfifo pipe; "
     "{ cat data; for i in $(seq 6000); do test -s ../out && break; "
     "sleep 0.01; done; } >pipe &",
     "<pipe", 0, "", seven_and_two_lines},
    // Nothing of a pipe is read past the counted values: no note.
    {"InputFifoMoreFollows", true, "3 7 2 5", through_a_fifo, "", 0, "",
     seven_and_two_lines},
    {"InputFifoRefused", true, "3\n7\n2x\n", through_a_fifo, "", 1,
     "kiv: kiv_dane.txt:3: not a whole number: \"2x\"\n", std::nullopt},
    // The bad byte ends the first block, the token goes on in the next.
    {"InputFifoTokenAcrossBlocks", true,
     "2\n" + std::string(65528, ' ') + "12345x6789", through_a_fifo, "", 1,
     "kiv: kiv_dane.txt:2: not a whole number: \"12345x6789\"\n", std::nullopt},
};

class Faults : public testing::TestWithParam<Fault>
{
};

TEST_P(Faults, LeaveWholeLinesAndSaySo)
{
	const Fault &f = GetParam();
	if (f.posix && launched())
		GTEST_SKIP() << "needs POSIX descriptors, FIFOs and flock(1)";
	Folder folder;
	folder.write("kiv_dane.txt", f.input);
	const Outcome run = folder.run(f.redirect, f.before);
	EXPECT_EQ(run.status, f.status);
	EXPECT_EQ(run.err, text(f.err));
	EXPECT_EQ(folder.read(f.result_name),
		  f.result ? std::optional<std::string>(text(*f.result))
			   : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, Faults, testing::ValuesIn(faults),
			 [](const auto &info) { return info.param.name; });

// AddressSanitizer wants the whole address space, and its runtime first
// among the preloaded libraries.
#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

// The result lines of alternating(n, first, second), each with its line
// end.
std::vector<std::string> alternating_lines(int n, const std::string &first,
					   const std::string &second)
{
	std::vector<std::string> lines;
	for (int i = 0; i < n; ++i)
		lines.push_back((i % 2 == 0 ? first : second) + "\n");
	return lines;
}

// The lines that fit whole in limit bytes after from bytes, and whether all
// did.
std::string lines_that_fit(const std::vector<std::string> &lines,
			   std::size_t from, std::size_t limit, bool &all_fit)
{
	std::string fit;
	all_fit = true;
	for (const std::string &line : lines) {
		if (from + fit.size() + line.size() > limit) {
			all_fit = false;
			break;
		}
		fit += line;
	}
	return fit;
}

// A file-size limit that falls anywhere in a line: the run stops at that
// line, and the file keeps the lines before it, whole; so it does too on a
// file system that cannot lock, where the run goes on without the lock.
TEST(Faults, FileSizeLimitFallsInsideALine)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	const std::string input = "6 7 19 -2147483648 2 145";
	const std::vector<std::string> lines = {
	    "7 | 1\n", "19 | 1\n", "-2147483648 | 4\n", "2 | 4\n", "145 | 4\n"};
	const std::size_t limit = 1024;
	for (bool locking : {true, false}) {
		if (!locking && sanitized)
			continue;
		for (std::size_t padding = limit - 45; padding <= limit;
		     ++padding) {
			Folder folder;
			folder.write("kiv_dane.txt", input);
			const std::string old =
			    std::string(padding - 1, 'x') + "\n";
			folder.write("kiv_odp.txt", old);
			bool all_fit;
			const std::string expected =
			    old +
			    lines_that_fit(lines, old.size(), limit, all_fit);
			const Outcome run = folder.run(
			    "", std::string(
				    locking ? ""
					    : "export LD_PRELOAD=" KIV_NO_FLOCK
					      "\n") +
				    "prlimit --pid $$ --fsize=" +
				    std::to_string(limit));
			SCOPED_TRACE("padding " + std::to_string(padding) +
				     (locking ? "" : ", no lock"));
			EXPECT_EQ(run.status, all_fit ? 0 : 1);
			EXPECT_EQ(run.err,
				  all_fit
				      ? ""
				      : "kiv: kiv_odp.txt: File too large\n");
			EXPECT_EQ(folder.read("kiv_odp.txt"), expected);
		}
	}
}

// Whatever little memory there is, a run either does its work or says it
// is out of memory; it never aborts or leaves a part of a line.  The
// limits tried lie just below the least the program itself needs here.
TEST(Faults, LowMemory)
{
	if (sanitized)
		GTEST_SKIP() << "AddressSanitizer needs more address space";
	if (launched())
		GTEST_SKIP() << "needs a POSIX memory limit";
	const auto run_within = [](int kib, std::string &result) {
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run(
		    "", "prlimit --pid $$ --as=" + std::to_string(kib * 1024));
		result = folder.read("kiv_odp.txt").value_or("");
		return run;
	};
	std::string result;
	int enough = 1 << 20, too_little = 256;
	while (enough - too_little > 40) {
		const int middle = (enough + too_little) / 2;
		(run_within(middle, result).status == 0 ? enough : too_little) =
		    middle;
	}
	int short_of_memory = 0;
	for (int kib = enough - 2000; kib <= enough + 200; kib += 20) {
		SCOPED_TRACE(std::to_string(kib) + " KiB, " +
			     std::to_string(enough) + " KiB enough");
		const Outcome run = run_within(kib, result);
		if (run.status == 126 || run.status == 127)
			continue; // too little to start at all
		if (run.status == 0) {
			EXPECT_EQ(result, seven_and_two_lines);
			continue;
		}
		++short_of_memory;
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, "kiv: out of memory\n");
		EXPECT_TRUE(result == "" || result == "7 | 1\n" ||
			    result == seven_and_two_lines)
		    << result;
	}
	EXPECT_GT(short_of_memory, 0) << "no limit was tight enough to test";
}

// Stop signals during the run finish the record under way, its trace and
// its result line, and then end the run by the same signal.
TEST(Signals, StopFinishesTheRecordThenEndsBySignal)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	const int records = 200000;
	const std::string input = alternating(records, "3", "-7");
	for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
		SCOPED_TRACE(strsignal(signal));
		Folder folder;
		folder.write("kiv_dane.txt", input);
		const pid_t pid = folder.spawn("exec " + program_command() +
					       " </dev/null >../out 2>../err");
		ASSERT_TRUE(eventually([&] {
			return folder.read("kiv_odp.txt").value_or("").size() >
			       10000;
		}));
		kill(pid, signal);
		EXPECT_EQ(wait_for(pid), 128 + signal);

		const std::string result = *folder.read("kiv_odp.txt");
		const std::vector<std::string> lines = lines_of(result);
		ASSERT_EQ(result.back(), '\n');
		ASSERT_LT(lines.size(), static_cast<std::size_t>(records));
		for (std::size_t i = 0; i < lines.size(); ++i)
			ASSERT_EQ(lines[i], i % 2 == 0 ? "3 | 4" : "-7 | 1")
			    << "line " << i;
		// Each record's trace holds one empty line, and ends one value
		// after it.
		const std::vector<std::string> trace =
		    lines_of(*folder.read("../out"));
		EXPECT_EQ(std::count(trace.begin(), trace.end(), ""),
			  static_cast<long>(lines.size()));
		ASSERT_GE(trace.size(), 2u);
		EXPECT_EQ(trace[trace.size() - 2], "");
		EXPECT_EQ(folder.read("../err"), "");
	}
}

// Before the run appends, while it waits for the lock, a stop signal ends
// it at once.
TEST(Signals, StopWhileWaitingEndsAtOnce)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals and flock(1)";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	folder.write("kiv_odp.txt", "3 | 4\n");
	const pid_t holder = folder.spawn(
	    "exec flock kiv_odp.txt sh -c 'touch held; "
	    "until test -e release; do sleep 0.01; done' >/dev/null 2>&1");
	ASSERT_TRUE(
	    eventually([&] { return folder.read("held").has_value(); }));
	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >../out 2>../err");
	ASSERT_TRUE(eventually([&] {
		return folder.read("../err").value_or("") == waiting_notice;
	}));
	kill(pid, SIGTERM);
	EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
	folder.write("release", "");
	EXPECT_EQ(wait_for(holder), 0);
	EXPECT_EQ(folder.read("../out"), "");
	EXPECT_EQ(folder.read("kiv_odp.txt"), "3 | 4\n");
}

} // namespace

namespace
{

// True when content is whole lines that alternate between one and other,
// starting with either.
bool alternates(const std::string &content, const std::string &one,
		const std::string &other)
{
	if (content.empty() || content.back() != '\n')
		return false;
	const std::vector<std::string> lines = lines_of(content);
	const bool one_first = lines[0] == one;
	for (std::size_t i = 0; i < lines.size(); ++i)
		if (lines[i] != ((i % 2 == 0) == one_first ? one : other))
			return false;
	return true;
}

std::string file_size_limit(std::size_t limit)
{
	return "prlimit --pid $$ --fsize=" + std::to_string(limit);
}

// A run waits while the result file is rotated, then meets a file-size
// limit in the new file: the torn line is cut back there, and the old file
// is left exactly as the run that held it wrote it.
TEST(Rotation, CutBackInTheNewFile)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	Folder first, second;
	first.write("kiv_dane.txt", alternating(100000, "7", "2"));
	fs::create_symlink(first.dir() / "kiv_odp.txt",
			   second.dir() / "kiv_odp.txt");
	second.write("kiv_dane.txt", alternating(200, "19", "-2147483648"));
	const std::size_t limit = 1024;
	Held held;
	ASSERT_TRUE(first.hold_lock(held));
	pid_t waiter;
	ASSERT_TRUE(second.wait_in_turn(waiter, "ln -sf /dev/null ../out; " +
						    file_size_limit(limit)));
	ASSERT_EQ(first.shell("mv kiv_odp.txt kiv_odp.txt.1"), 0);
	EXPECT_EQ(first.finish(held), 0);
	EXPECT_EQ(wait_for(waiter), 1);

	EXPECT_EQ(second.read("../err"),
		  waiting_notice + "kiv: kiv_odp.txt: File too large\n");
	EXPECT_TRUE(first.read("kiv_odp.txt.1") ==
		    repeat("7 | 1\n2 | 4\n", 50000))
	    << "the old file is not just the first run's lines";
	bool all_fit;
	EXPECT_EQ(
	    first.read("kiv_odp.txt"),
	    lines_that_fit(alternating_lines(200, "19 | 1", "-2147483648 | 4"),
			   0, limit, all_fit));
}

// The result file is cut to nothing while a run stands still (copytruncate
// rotation), and then a write fails: the run takes back its torn line at
// the file's new end, and never lengthens it.
TEST(Rotation, TruncatedThenAFailedWrite)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	Folder folder;
	folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
	const std::size_t limit = 100000;
	Held held;
	ASSERT_TRUE(folder.hold_lock(held, file_size_limit(limit)));
	ASSERT_EQ(folder.shell("truncate -s 0 kiv_odp.txt"), 0);
	EXPECT_EQ(folder.finish(held), 1);

	EXPECT_EQ(folder.read("../err"), "kiv: kiv_odp.txt: File too large\n");
	const std::string result = folder.read("kiv_odp.txt").value_or("");
	EXPECT_LE(result.size(), limit);
	EXPECT_GT(result.size(), limit - 6);
	EXPECT_TRUE(alternates(result, "7 | 1", "2 | 4"))
	    << "the file is not whole result lines alone";
}

// Standard output appended to the result file (kiv >> kiv_odp.txt) with a
// file-size limit that falls at every byte of what the run writes: a torn
// result line is taken back, and nothing else; a torn trace is the
// console's, and stays.
TEST(Faults, TraceAppendedToTheResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	struct Write {
		std::string bytes;
		bool console;
	};
	const Write writes[] = {
	    {"7\n", true},
	    {"7 | 1\n", false},
	    {"49\n97\n130\n10\n1\n\n1\n2\n", true},
	    {"2 | 4\n", false},
	    {"4\n\n16\n", true},
	};
	const std::size_t limit = 1024;
	for (std::size_t padding = limit - 50; padding <= limit; ++padding) {
		const std::string old = std::string(padding - 1, 'x') + "\n";
		std::string expected = old;
		std::string err;
		for (const Write &w : writes) {
			if (expected.size() + w.bytes.size() <= limit) {
				expected += w.bytes;
				continue;
			}
			if (w.console) {
				expected =
				    (expected + w.bytes).substr(0, limit);
				err = "kiv: standard output: File too large\n";
			} else {
				err = "kiv: kiv_odp.txt: File too large\n";
			}
			break;
		}
		Folder folder;
		folder.write("kiv_dane.txt", "3 7 2");
		folder.write("kiv_odp.txt", old);
		const Outcome run =
		    folder.run(">>kiv_odp.txt", file_size_limit(limit));
		SCOPED_TRACE("padding " + std::to_string(padding));
		EXPECT_EQ(run.status, err.empty() ? 0 : 1);
		EXPECT_EQ(run.err, err);
		EXPECT_EQ(folder.read("kiv_odp.txt"), expected);
	}
}

// Undoes what a test did to the system (an attribute set, a file system
// mounted) that would keep its folder from being removed.
struct Undo {
	std::string command;
	~Undo()
	{
		if (std::system(command.c_str()) != 0)
			ADD_FAILURE() << "cannot " << command;
	}
};

// A file with the append-only attribute, as logs have, is locked and
// looked at like any other; a line torn on it cannot be taken back, and the
// run says so.
TEST(Faults, AppendOnlyResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs chattr(1)";
	for (bool limited : {false, true}) {
		Folder folder;
		folder.write("kiv_dane.txt",
			     limited ? "4 7 19 -2147483648" : "3 7 2");
		folder.write("kiv_odp.txt",
			     limited ? std::string(999, 'x') + "\n" : "3 | 4");
		if (folder.shell("chattr +a kiv_odp.txt 2>/dev/null") != 0)
			GTEST_SKIP()
			    << "this file system, or this user, cannot "
			       "make a file append-only";
		Undo clear{"chattr -a '" +
			   (folder.dir() / "kiv_odp.txt").string() + "'"};
		if (!limited) {
			ASSERT_EQ(folder.shell(at_once(2)), 0);
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  "3 | 4\n" + repeat("7 | 1\n2 | 4\n", 2));
			continue;
		}
		const Outcome run = folder.run("", file_size_limit(1024));
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, "kiv: kiv_odp.txt: part of a line is left "
				   "at its end: File too large\n");
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  std::string(999, 'x') +
			      "\n7 | 1\n19 | 1\n-2147483648");
	}
}

// A result file the user may write but not read is still locked, so runs
// at once take turns; only the look at its last byte is lost, and with it
// any cut-back.
TEST(Faults, WriteOnlyResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX permissions";
	for (bool limited : {false, true}) {
		Folder folder;
		const std::string kiv = folder.bound_user_command();
		if (kiv.empty())
			GTEST_SKIP() << "cannot run kiv as a user that "
					"permissions bind";
		folder.write("kiv_dane.txt",
			     limited ? "4 7 19 -2147483648" : "3 7 2");
		const std::string old =
		    limited ? std::string(999, 'x') + "\n" : "3 | 4\n";
		folder.write("kiv_odp.txt", old);
		fs::permissions(folder.dir() / "kiv_odp.txt",
				fs::perms::owner_write |
				    fs::perms::group_write |
				    fs::perms::others_write);
		std::string script;
		if (limited)
			script = file_size_limit(1024) + "\n" + kiv +
				 " >/dev/null 2>err.0\necho $? >status";
		else
			for (int i = 0; i < 2; ++i)
				script += kiv + " >/dev/null 2>err." +
					  std::to_string(i) + " &\n";
		ASSERT_EQ(folder.shell(script + "\nwait"), 0);
		fs::permissions(folder.dir() / "kiv_odp.txt",
				fs::perms::owner_read, fs::perm_options::add);
		if (!limited) {
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  old + repeat("7 | 1\n2 | 4\n", 2));
			for (const char *err : {"err.0", "err.1"}) {
				const auto said = folder.read(err);
				EXPECT_TRUE(said == "" ||
					    said == waiting_notice)
				    << *said;
			}
			continue;
		}
		EXPECT_EQ(folder.read("status"), "1\n");
		EXPECT_EQ(folder.read("err.0"),
			  "kiv: kiv_odp.txt: part of a line is left at its "
			  "end: File too large\n");
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  old + "7 | 1\n19 | 1\n-2147483648");
	}
}

// Input from a pipe when the temporary folder that keeps its copy is full:
// a good input fails before anything is made or locked, and a bad one is
// still refused by its own reason, with the line where the copy allows.
TEST(Faults, PipeInputWithAFullTemporaryFolder)
{
	if (launched())
		GTEST_SKIP() << "needs FIFOs and a mount namespace";
	struct Case {
		const char *name;
		bool full; // no room at all, or 4 KiB
		std::string input;
		std::string err;
	};
	const std::string keeping =
	    "kiv: kiv_dane.txt: keeping a copy: No space left on device\n";
	const Case cases[] = {
	    {"GoodInput", true, "3 7 2", keeping},
	    {"GoodInputLargerThanTheRoom", false, alternating(10000, "7", "2"),
	     keeping},
	    {"BadInputNotKept", true, "3\n7\n2x\n",
	     "kiv: kiv_dane.txt: not a whole number: \"2x\"\n"},
	    {"BadInputKept", false, "3\n7\n2x\n",
	     "kiv: kiv_dane.txt:3: not a whole number: \"2x\"\n"},
	    {"BadInputPastTheRoom", false,
	     "4001\n" + repeat("7\n", 3000) + "x\n",
	     "kiv: kiv_dane.txt: not a whole number: \"x\"\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Folder folder;
		if (folder.shell("unshare -m true 2>/dev/null") != 0)
			GTEST_SKIP() << "cannot make a mount namespace here";
		folder.write("data", c.input);
		// The tmpfs hides the program when it lies under /tmp too;
		// the folder kiv runs in stays open.
		fs::copy_file(program_path(), folder.dir() / "kiv");
		const std::string fill =
		    c.full ? " && head -c 4096 /dev/zero >/tmp/fill" : "";
		const int status = folder.shell(
		    "mkfifo kiv_dane.txt; cat data >kiv_dane.txt 2>/dev/null "
		    "&\n"
		    "unshare -m sh -c 'mount -t tmpfs -o size=4k tmpfs /tmp" +
		    fill + " && exec ./kiv" +
		    "' </dev/null >../out 2>../err\n"
		    "status=$?; kill $! 2>/dev/null; wait; exit $status");
		EXPECT_EQ(status, 1);
		EXPECT_EQ(folder.read("../err"), c.err);
		EXPECT_EQ(folder.read("../out"), "");
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// SIGTERM while standard output is a pipe that nobody reads: the run gives
// up its blocked write and ends by the signal, leaving whole lines and the
// lock free for the next run.
TEST(Signals, StopWhileTheConsoleIsStalled)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
		SCOPED_TRACE(strsignal(signal));
		Folder folder;
		folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
		Held held;
		ASSERT_TRUE(folder.hold_lock(held));
		kill(held.pid, signal);
		EXPECT_EQ(wait_a_while(held.pid), 128 + signal);
		close(held.out);
		EXPECT_TRUE(
		    alternates(*folder.read("kiv_odp.txt"), "7 | 1", "2 | 4"));

		folder.write("kiv_dane.txt", "2 19");
		const std::string before = *folder.read("kiv_odp.txt");
		const Outcome next = folder.run();
		EXPECT_EQ(next.status, 0);
		EXPECT_EQ(next.err, "");
		EXPECT_EQ(folder.read("kiv_odp.txt"), before + "19 | 1\n");
	}
}

// A disk that fills up anywhere in a line: the run stops at that line,
// takes back what the system took of it, and leaves the lines before it
// whole.  This runs under wine too, so it shows the Windows cut-back.
TEST(Faults, FullDiskInsideALine)
{
	Folder folder;
	const fs::path disk = folder.dir().parent_path() / "disk";
	fs::create_directory(disk);
	const std::size_t room = 8192;
	if (folder.shell("mount -t tmpfs -o size=" + std::to_string(room) +
			 " tmpfs ../disk 2>/dev/null") != 0)
		GTEST_SKIP() << "cannot mount a small file system here";
	Undo unmount{"umount '" + disk.string() + "'"};
	fs::create_symlink(disk / "kiv_odp.txt", folder.dir() / "kiv_odp.txt");
	folder.write("kiv_dane.txt", "6 7 19 -2147483648 2 145");
	std::vector<std::string> lines;
	for (const char *line : {"7 | 1\n", "19 | 1\n", "-2147483648 | 4\n",
				 "2 | 4\n", "145 | 4\n"})
		lines.push_back(text(line));
	for (std::size_t padding = room - 45; padding <= room; ++padding) {
		SCOPED_TRACE("padding " + std::to_string(padding));
		const std::string old = std::string(padding - 1, 'x') + "\n";
		folder.write("kiv_odp.txt", old);
		bool all_fit;
		const std::string fit =
		    lines_that_fit(lines, old.size(), room, all_fit);
		const Outcome run = folder.run();
		EXPECT_EQ(run.status, all_fit ? 0 : 1);
		EXPECT_EQ(run.err,
			  all_fit ? ""
				  : text("kiv: kiv_odp.txt: No space left on "
					 "device\n"));
		EXPECT_EQ(folder.read("kiv_odp.txt"), old + fit);
	}
}

} // namespace
