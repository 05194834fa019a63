// Stops: a stop signal lets the record under way finish and then ends the
// run by that signal, within a second even when a reader has stalled; a
// run killed outright leaves whole lines.  These need POSIX signals and
// skip behind a launcher.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

TEST(Signals, KilledRunLeavesWholeLines)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	const int records = 1000000;
	Folder folder;
	folder.write("kiv_dane.txt", alternating(records, "7", "2"));

	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >/dev/null");
	const fs::path result = folder.dir() / "kiv_odp.txt";
	std::error_code ec;
	while (!fs::exists(result) || fs::file_size(result, ec) < 4096) {
		if (waitpid(pid, nullptr, WNOHANG) == pid)
			FAIL() << "the run ended before it could be killed";
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	kill(pid, SIGKILL);
	EXPECT_EQ(wait_for(pid), 128 + SIGKILL);

	const std::string content = *folder.read("kiv_odp.txt");
	ASSERT_FALSE(content.empty());
	EXPECT_EQ(content.back(), '\n');
	const std::vector<std::string> lines = lines_of(content);
	EXPECT_LE(lines.size(), static_cast<std::size_t>(records));
	for (std::size_t i = 0; i < lines.size(); ++i)
		ASSERT_EQ(lines[i],
			  i % 2 == 0 ? result_text(7) : result_text(2))
		    << "line " << i;
}

// Stop signals during the run, SIGALRM from another program among them,
// finish the record under way, its trace and its result line, and then end
// the run by the same signal.
TEST(Signals, StopFinishesTheRecordThenEndsBySignal)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	const int records = 200000;
	const std::string input = alternating(records, "3", "-7");
	for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGALRM}) {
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
		EXPECT_TRUE(killed_by(wait_status(pid), signal));

		const std::string result = *folder.read("kiv_odp.txt");
		const std::vector<std::string> lines = lines_of(result);
		ASSERT_EQ(result.back(), '\n');
		ASSERT_LT(lines.size(), static_cast<std::size_t>(records));
		for (std::size_t i = 0; i < lines.size(); ++i)
			ASSERT_EQ(lines[i],
				  i % 2 == 0 ? result_text(3) : result_text(-7))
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

// Holds the lock of the result file in folder, as another run would, until
// a file named release is made there; -1 if it never takes it.
pid_t hold_until_released(const Folder &folder)
{
	const pid_t holder = folder.spawn(
	    "exec " + holding_the_lock("kiv_odp.txt") +
	    " sh -c 'touch held; "
	    "until test -e release; do sleep 0.01; done' >/dev/null 2>&1");
	if (eventually([&] { return folder.read("held").has_value(); }))
		return holder;
	kill(holder, SIGKILL);
	wait_for(holder);
	return -1;
}

// Before the run appends, while it waits for the lock, a stop signal ends
// it at once.
TEST(Signals, StopWhileWaitingEndsAtOnce)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	folder.write("kiv_odp.txt", result_line(3));
	const pid_t holder = hold_until_released(folder);
	ASSERT_GT(holder, 0);
	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >../out 2>../err");
	ASSERT_TRUE(eventually([&] {
		return folder.read("../err").value_or("") == waiting_notice;
	}));
	kill(pid, SIGTERM);
	EXPECT_TRUE(killed_by(wait_status(pid), SIGTERM));
	folder.write("release", "");
	EXPECT_EQ(wait_for(holder), 0);
	EXPECT_EQ(folder.read("../out"), "");
	EXPECT_EQ(folder.read("kiv_odp.txt"), result_line(3));
}

// What the process that starts a run hands it of the signals: ignored or
// blocked.
void block(int signal)
{
	sigset_t blocked;
	sigemptyset(&blocked);
	sigaddset(&blocked, signal);
	sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

void alarm_ignored()
{
	signal(SIGALRM, SIG_IGN);
}

void alarm_blocked()
{
	block(SIGALRM);
}

// A stop while standard output is a pipe that nobody reads: the run gives
// up its stalled write within a second and ends by the signal, leaving
// whole lines and the lock free for the next run, whatever it was handed
// of SIGALRM.
TEST(Signals, StopWhileTheConsoleIsStalled)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	struct {
		const char *handed;
		void (*in_child)();
	} alarms[] = {{"as it is", nullptr},
		      {"SIGALRM ignored", alarm_ignored},
		      {"SIGALRM blocked", alarm_blocked}};
	for (const auto &alarm : alarms) {
		for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
			SCOPED_TRACE(std::string(strsignal(signal)) + ", " +
				     alarm.handed);
			Folder folder;
			folder.write("kiv_dane.txt",
				     alternating(100000, "7", "2"));
			Held held;
			ASSERT_TRUE(
			    folder.hold_lock(held, "", "", alarm.in_child));
			kill(held.pid, signal);
			EXPECT_TRUE(
			    killed_by(wait_status_a_while(held.pid), signal));
			close(held.out);
			EXPECT_TRUE(alternates(*folder.read("kiv_odp.txt"),
					       result_text(7), result_text(2)));

			folder.write("kiv_dane.txt", "2 19");
			const std::string before = *folder.read("kiv_odp.txt");
			const Outcome next = folder.run();
			EXPECT_EQ(next.status, 0);
			EXPECT_EQ(next.err, "");
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  before + result_line(19));
		}
	}
}

// Every write after a stop has a second of its own to move, whatever the
// writes before took: here strace holds each write 1.5 seconds after it
// returns, the stop comes in the trace's write, and the result file is a
// FIFO whose reader has stopped reading, so that the line's write stalls.
TEST(Signals, StopThenASlowWriteThenAStalledOne)
{
	if (launched() ||
	    std::system("strace -o /dev/null true 2>/dev/null") != 0)
		GTEST_SKIP() << "needs POSIX signals and strace(1), allowed to "
				"trace";
	Folder folder;
	folder.write("kiv_dane.txt", "2 7");
	const fs::path fifo = folder.dir() / "kiv_odp.txt";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reader =
	    open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	const int filler =
	    open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	ASSERT_GE(filler, 0);
	const std::string chunk(4096, 'x');
	while (write(filler, chunk.data(), chunk.size()) > 0) {
	}
	close(filler);
	const pid_t tracer =
	    folder.spawn("exec strace -qq -o /dev/null -e trace=write "
			 "-e inject=write:delay_exit=1500000 " +
			 program_command() + " </dev/null >../out 2>../err");
	ASSERT_TRUE(
	    eventually([&] { return folder.read("../out") == trace(7); }));
	const auto children =
	    folder.read("/proc/" + std::to_string(tracer) + "/task/" +
			std::to_string(tracer) + "/children");
	ASSERT_TRUE(children && !children->empty());
	kill(std::stoi(*children), SIGTERM);
	EXPECT_EQ(wait_a_while(tracer), 128 + SIGTERM);
	EXPECT_EQ(folder.read("../err"), "");
	char got[4096];
	std::size_t queued = 0;
	for (ssize_t n; (n = read(reader, got, sizeof got)) > 0;)
		queued += static_cast<std::size_t>(n);
	close(reader);
	EXPECT_EQ(queued % chunk.size(), 0u) << "the line went in part";
}

void ignore_term()
{
	signal(SIGTERM, SIG_IGN);
}

void block_timer_signal()
{
	block(SIGRTMIN);
}

// Whether signal, sent to pid, is no longer pending there: the process has
// taken it.
bool taken(pid_t pid, int signal)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		const bool pending = starts_with(line, "SigPnd:") ||
				     starts_with(line, "ShdPnd:");
		if (pending &&
		    (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) &
		     1) != 0)
			return false;
	}
	return true; // or it has ended
}

// Stops while standard output is a pipe nobody reads, in every combination
// that matters: the run ends by the first stop signal it was sent, itself
// (a wait status, not an exit with 128 + n), once its stalled write is
// given up; a signal ignored when the run began stays ignored; and the
// stall is timed whatever the run was handed, even with no timer to be had
// (ulimit -i), where the process's alarm stands in.
TEST(Signals, StopsInEveryCombination)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals";
	struct {
		const char *name;
		std::vector<int> sent;
		void (*in_child)();
		std::string fail; // calls failed in kiv
		int killed_by;    // or 0: the run ends by itself
	} cases[] = {
	    {"OneStop", {SIGTERM}, nullptr, "", SIGTERM},
	    {"FirstOfTwoWins", {SIGTERM, SIGINT}, nullptr, "", SIGTERM},
	    {"IgnoredStaysIgnored", {SIGTERM}, ignore_term, "", 0},
	    {"TimerSignalBlocked", {SIGHUP}, block_timer_signal, "", SIGHUP},
	    {"NoTimer", {SIGTERM}, nullptr, "timer_create:1+:EAGAIN", SIGTERM},
	    {"NoTimerAlarmIgnored",
	     {SIGINT},
	     alarm_ignored,
	     "timer_create:1+:EAGAIN",
	     SIGINT},
	    {"NoTimerAlarmBlocked",
	     {SIGINT},
	     alarm_blocked,
	     "timer_create:1+:EAGAIN",
	     SIGINT},
	    {"NoTimerStoppedByAlarm",
	     {SIGALRM},
	     nullptr,
	     "timer_create:1+:EAGAIN",
	     SIGALRM},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (!c.fail.empty() && !can_fail_calls())
			continue;
		Folder folder;
		folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
		Held held;
		ASSERT_TRUE(folder.hold_lock(
		    held, "",
		    c.fail.empty() ? ""
				   : failing(c.fail) + program_command(false),
		    c.in_child));
		// Each is sent once the one before is taken: two pending
		// at once would be taken lowest first.
		for (int signal : c.sent) {
			kill(held.pid, signal);
			ASSERT_TRUE(eventually(
			    [&] { return taken(held.pid, signal); }));
		}
		if (c.killed_by == 0) {
			EXPECT_EQ(folder.finish(held), 0);
			EXPECT_EQ(folder.read("kiv_odp.txt"),
				  repeat(seven_and_two_lines, 50000));
			continue;
		}
		EXPECT_TRUE(
		    killed_by(wait_status_a_while(held.pid), c.killed_by));
		close(held.out);
		EXPECT_TRUE(alternates(*folder.read("kiv_odp.txt"),
				       result_text(7), result_text(2)));
		EXPECT_EQ(folder.read("../err"), "");
	}
}

// A run of many records that logs each timer it sets to ../log, held as
// hold_lock() holds it: standing still on its unread standard output.
static bool hold_logging_timers(const Folder &folder, Held &held)
{
	folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
	const std::string log = (folder.dir().parent_path() / "log").string();
	return folder.hold_lock(
	    held, "", failing("timer_settime:1+:log", log) + program_command());
}

// A write stalled after a stop is given up after one second: every timer
// the run sets is for a second, or none.
TEST(Signals, StalledWriteHasOneSecond)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	Folder folder;
	Held held;
	ASSERT_TRUE(hold_logging_timers(folder, held));
	kill(held.pid, SIGTERM);
	EXPECT_TRUE(killed_by(wait_status_a_while(held.pid), SIGTERM));
	close(held.out);
	const std::vector<std::string> set = lines_of(*folder.read("../log"));
	ASSERT_FALSE(set.empty());
	for (const std::string &line : set)
		EXPECT_TRUE(line.substr(line.rfind(' ')) == " 1" ||
			    line.substr(line.rfind(' ')) == " 0")
		    << line;
	EXPECT_EQ(set[0].substr(set[0].rfind(' ')), " 1");
}

// The timer a stalled write is given up by is set only once a stop is
// noted: without one, a run sets none, however long its writes wait.
TEST(Signals, NoTimerWithoutAStop)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	Folder folder;
	folder.write("kiv_dane.txt", alternating(1000, "7", "2"));
	const std::string log = (folder.dir().parent_path() / "log").string();
	const Outcome run = folder.run_command(
	    failing("timer_settime:1+:log", log) + program_command());
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(folder.read("../log"), std::nullopt);
}

// A write stalled when the stop comes, whose reader reads again within its
// second, moves: the record under way is finished, its line appended, and
// each write after the stop has its timer set, then cleared as it moves;
// for each stop, each deferred alike.
TEST(Signals, StalledWriteMovesWithinItsSecond)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
		SCOPED_TRACE(strsignal(signal));
		Folder folder;
		Held held;
		ASSERT_TRUE(hold_logging_timers(folder, held));
		const std::size_t lines =
		    lines_of(*folder.read("kiv_odp.txt")).size();
		kill(held.pid, signal);
		ASSERT_TRUE(
		    eventually([&] { return taken(held.pid, signal); }));
		char chunk[1 << 16];
		while (read(held.out, chunk, sizeof chunk) > 0) {
		}
		close(held.out);
		EXPECT_TRUE(killed_by(wait_status_a_while(held.pid), signal));
		const std::string result = *folder.read("kiv_odp.txt");
		EXPECT_EQ(lines_of(result).size(), lines + 1);
		EXPECT_TRUE(alternates(result, result_text(7), result_text(2)));
		std::string seconds;
		for (const std::string &line : lines_of(*folder.read("../log")))
			seconds += line.substr(line.rfind(' ') + 1);
		EXPECT_EQ(seconds, "1010");
	}
}

// A stop lets go of the result file before the run ends by it: a close
// that fails, its lines perhaps not kept, is said first.
TEST(Signals, StopThenAFailedClose)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	Folder folder;
	folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
	Held held;
	ASSERT_TRUE(folder.hold_lock(
	    held, "", failing("close:1:EIO") + program_command()));
	kill(held.pid, SIGTERM);
	EXPECT_EQ(folder.finish(held), 128 + SIGTERM);
	EXPECT_EQ(folder.read("../err"),
		  message("kiv_odp.txt", "Input/output error"));
	EXPECT_TRUE(alternates(*folder.read("kiv_odp.txt"), result_text(7),
			       result_text(2)));
}

// A stop, then a result line that cannot be written: the failure is said,
// and then the run ends by the stop.  The file-size limit falls in the line
// under way when the console stalls, found by a first run.
TEST(Signals, StopThenAFailedResultWrite)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX signals and limits";
	const std::string input = alternating(100000, "7", "2");
	std::size_t at_stall;
	{
		Folder folder;
		folder.write("kiv_dane.txt", input);
		Held held;
		ASSERT_TRUE(folder.hold_lock(held));
		at_stall = folder.read("kiv_odp.txt")->size();
		kill(held.pid, SIGKILL);
		folder.finish(held);
	}
	Folder folder;
	folder.write("kiv_dane.txt", input);
	Held held;
	ASSERT_TRUE(folder.hold_lock(held, file_size_limit(at_stall + 3)));
	ASSERT_EQ(folder.read("kiv_odp.txt")->size(), at_stall);
	kill(held.pid, SIGTERM);
	int status;
	{
		char chunk[1 << 16];
		while (read(held.out, chunk, sizeof chunk) > 0) {
		}
		close(held.out);
		status = wait_status(held.pid);
	}
	EXPECT_TRUE(killed_by(status, SIGTERM));
	EXPECT_EQ(folder.read("../err"),
		  message("kiv_odp.txt", "File too large"));
	EXPECT_EQ(folder.read("kiv_odp.txt")->size(), at_stall);
}

// kiv.exe under wine, stopped from its console by event (tests/ctrl_c.cpp):
// the record under way is finished and the run ends as a console program
// stopped by Ctrl-C does, also when standard output is a full pipe.
void stop_from_the_console(const char *event)
{
	const char *launcher = std::getenv("KIV_CTRL_C");
	if (!launched() || launcher == nullptr)
		GTEST_SKIP() << "stops kiv.exe from a console under wine";
	for (const char *out : {"trace", "-pipe"}) {
		SCOPED_TRACE(out);
		Folder folder;
		folder.write("kiv_dane.txt", alternating(100000, "7", "2"));
		const Outcome run = folder.run_command(
		    under_wine(launcher, std::string(event) + " " + out + " " +
					     windows_program_path()));
		if (run.status == 5)
			GTEST_SKIP() << "wine cannot send this event";
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.out, text("c000013a\n")) << run.err;
		const std::string result = *folder.read("kiv_odp.txt");
		EXPECT_TRUE(alternates(result, result_text(7), result_text(2)));
		if (out == std::string("-pipe"))
			continue;
		// Each record's trace holds one empty line, and ends one value
		// after it.
		const std::vector<std::string> trace =
		    lines_of(*folder.read("trace"));
		EXPECT_EQ(std::count(trace.begin(), trace.end(), ""),
			  static_cast<long>(lines_of(result).size()));
		ASSERT_GE(trace.size(), 2u);
		EXPECT_EQ(trace[trace.size() - 2], "");
	}
}

TEST(Signals, CtrlCUnderWine)
{
	stop_from_the_console("c");
}

// kiv.exe under wine, stopped from its console while it waits for another
// run's lock, before its first line: it ends at once as a console program
// stopped by Ctrl-C does, and writes nothing.
TEST(Signals, CtrlCWhileWaitingUnderWine)
{
	const char *launcher = std::getenv("KIV_CTRL_C");
	if (!launched() || launcher == nullptr)
		GTEST_SKIP() << "stops kiv.exe from a console under wine";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	folder.write("kiv_odp.txt", text(result_line(3)));
	const pid_t holder = hold_until_released(folder);
	ASSERT_GT(holder, 0);
	const Outcome run = folder.run_command(
	    under_wine(launcher, "c -waiting " + windows_program_path()));
	folder.write("release", "");
	EXPECT_EQ(wait_for(holder), 0);
	if (run.status == 5)
		GTEST_SKIP() << "wine cannot send this event";
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, text("c000013a\n")) << run.err;
	EXPECT_EQ(folder.read("err.txt"), text(waiting_notice));
	EXPECT_EQ(folder.read("kiv_odp.txt"), text(result_line(3)));
}

// kiv.exe under wine, stopped from its console while its answer to --help,
// or its notice of an argument it ignores, waits on a full pipe: it ends
// as a console program stopped by Ctrl-C does, not as one that is done.
TEST(Signals, CtrlCWhileAnsweringUnderWine)
{
	const char *launcher = std::getenv("KIV_CTRL_C");
	if (!launched() || launcher == nullptr)
		GTEST_SKIP() << "stops kiv.exe from a console under wine";
	for (const char *waits : {"-help", "-ignoring"}) {
		SCOPED_TRACE(waits);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run_command(
		    under_wine(launcher, std::string("c ") + waits + " " +
					     windows_program_path()));
		if (run.status == 5)
			GTEST_SKIP() << "wine cannot send this event";
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(run.out, text("c000013a\n")) << run.err;
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// Wine 8 cannot send Ctrl-Break (GenerateConsoleCtrlEvent fails), nor
// close a console; this skips until it can.  Meanwhile kiv_faults.exe
// gives both events to kiv.exe's handler as Windows would
// (Events/WindowsGuards in tests/failures_test.cpp).
TEST(Signals, CtrlBreakUnderWine)
{
	stop_from_the_console("break");
}

} // namespace
