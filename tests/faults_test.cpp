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
	if (launched() || geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind here";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	fs::permissions(folder.dir() / "kiv_dane.txt", fs::perms::none);
	Outcome run = folder.run();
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
	if (launched() || geteuid() == 0)
		GTEST_SKIP() << "permissions do not bind here";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	fs::permissions(folder.dir(),
			fs::perms::owner_read | fs::perms::owner_exec);
	Outcome run = folder.run();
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
const std::string waited =
    "kiv: kiv_odp.txt: waiting for another run to finish\n";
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
     waited + changed + "1 result line appended\n", "7 | 1\n"},
    {"InputChangedValue", true, "3 7 2", change_while_waiting("3 7 3"), "", 1,
     waited + changed + "2 result lines appended\n", "7 | 1\n3 | 4\n"},
    {"InputShrank", true, "3 7 2", change_while_waiting("3 7"), "", 1,
     waited + changed + "1 result line appended\n", "7 | 1\n"},
    {"InputCountChanged", true, "3 7 2", change_while_waiting("1 7 2"), "", 1,
     waited + changed + "0 result lines appended\n", ""},

    // Input that cannot be read twice is read once, and kept.
    {"InputFifo", true, seven_and_two, through_a_fifo, "", 0, "",
     seven_and_two_lines},
    {"InputStandardInputPipe", true, seven_and_two,
     // kiv opens the pipe again by that name, so it must have a writer
     // still when kiv gets there.
     "mv kiv_dane.txt data; ln -s /dev/stdin kiv_dane.txt; mkfifo pipe; "
     "{ cat data; sleep 5; } >pipe &",
     "<pipe", 0, "", seven_and_two_lines},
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
			std::string expected = old;
			bool all_fit = true;
			for (const std::string &line : lines) {
				if (expected.size() + line.size() > limit) {
					all_fit = false;
					break;
				}
				expected += line;
			}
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
// is out of memory; it never aborts or leaves a part of a line.
TEST(Faults, LowMemory)
{
	if (sanitized)
		GTEST_SKIP() << "AddressSanitizer needs more address space";
	if (launched())
		GTEST_SKIP() << "needs a POSIX memory limit";
	int short_of_memory = 0;
	for (int kib = 4000; kib <= 12000; kib += 40) {
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run(
		    "", "prlimit --pid $$ --as=" + std::to_string(kib * 1024));
		SCOPED_TRACE(std::to_string(kib) + " KiB");
		if (run.status == 126 || run.status == 127)
			continue; // too little to start at all
		if (run.status == 0) {
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  seven_and_two_lines);
			continue;
		}
		++short_of_memory;
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, "kiv: out of memory\n");
		const std::string result =
		    folder.read("kiv_odp.txt").value_or("");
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
		return folder.read("../err").value_or("") ==
		       "kiv: kiv_odp.txt: waiting for another run to finish\n";
	}));
	kill(pid, SIGTERM);
	EXPECT_EQ(wait_for(pid), 128 + SIGTERM);
	folder.write("release", "");
	EXPECT_EQ(wait_for(holder), 0);
	EXPECT_EQ(folder.read("../out"), "");
	EXPECT_EQ(folder.read("kiv_odp.txt"), "3 | 4\n");
}

} // namespace
