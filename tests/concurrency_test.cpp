// Runs that share one result file take turns under its lock: nothing is
// lost, mixed or doubled, a run that waits says so, a run killed while it
// holds the lock lets the next one go on, a run lets go before anything
// that can stall, and builds for different systems see each other's lock.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// n distinct values, so that a batch's lines show where they came from and
// in which order.
std::string distinct_values(int n)
{
	std::string input = std::to_string(n + 1) + "\n";
	for (int i = 1; i <= n; ++i)
		input += std::to_string(i * 7919 - 2000000) + "\n";
	return input;
}

// What one run alone appends for input.
std::string lines_for(const std::string &input)
{
	Folder alone;
	alone.write("kiv_dane.txt", input);
	const Outcome run = alone.run();
	EXPECT_EQ(run.status, 0) << run.err;
	return alone.read("kiv_odp.txt").value_or("");
}

// What may stand on the standard error of a run that shares the file.
void expect_took_turns(const Folder &folder, int n)
{
	for (int i = 0; i < n; ++i) {
		const auto err = folder.read("err." + std::to_string(i));
		EXPECT_TRUE(err == "" || err == text(waiting_notice)) << *err;
	}
}

// Each batch's lines in input order and together: the file is the batch
// repeated, and its values are all distinct.
TEST(Lock, EightRunsAtOnceTakeTurns)
{
	const std::string input = distinct_values(4000);
	const std::string lines = lines_for(input);
	Folder together;
	together.write("kiv_dane.txt", input);
	ASSERT_EQ(together.shell(at_once(8)), 0);
	expect_took_turns(together, 8);
	const std::string result = together.read("kiv_odp.txt").value_or("");
	EXPECT_EQ(lines_of(result).size(), 8 * lines_of(lines).size());
	EXPECT_TRUE(result == repeat(lines, 8))
	    << "the lines of eight runs are lost, torn or mixed";
}

// kiv's lock is the one byte at 2^62: locks beside it, as other programs
// may take on the file, do not keep a run waiting.
TEST(Lock, OnlyItsOneByte)
{
	if (launched())
		GTEST_SKIP() << "takes POSIX locks beside kiv's";
	for (const char *distance : {"-1", "1"}) {
		SCOPED_TRACE(distance);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		folder.write("kiv_odp.txt", "");
		const Outcome run = folder.run_command(
		    "'" KIV_LOCK_HOLDER "' --beside " + std::string(distance) +
		    " kiv_odp.txt " + program_command());
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(folder.read("kiv_odp.txt"), seven_and_two_lines);
	}
}

// Whichever run comes first ends the old unended line; the other finds it
// ended.
TEST(Lock, UnendedLineIsEndedOnceByRunsAtOnce)
{
	const int rounds = launched() ? 10 : 50;
	const std::string lines = (result_line(7) + result_line(2));
	for (int round = 0; round < rounds; ++round) {
		Folder folder;
		folder.write("kiv_dane.txt", "3 7 2");
		folder.write("kiv_odp.txt", result_text(3));
		ASSERT_EQ(folder.shell(at_once(2)), 0);
		expect_took_turns(folder, 2);
		ASSERT_EQ(folder.read("kiv_odp.txt"),
			  result_text(3) + text("\n" + lines + lines))
		    << "round " << round;
	}
}

// Enough records that a held run fills its pipe long before it is done.
const std::string held_input = alternating(100000, "7", "2");

// A run in the first folder holds the lock of the result file that the
// second folder shares.
class HeldLock : public testing::Test
{
      protected:
	void SetUp() override
	{
		first.write("kiv_dane.txt", held_input);
		fs::create_symlink(first.dir() / "kiv_odp.txt",
				   second.dir() / "kiv_odp.txt");
		ASSERT_TRUE(first.hold_lock(held));
	}

	Folder first, second;
	Held held;
};

TEST_F(HeldLock, KilledHolderLetsTheWaitingRunGoOn)
{
	second.write("kiv_dane.txt", "3 19 3");
	pid_t waiter;
	ASSERT_TRUE(second.wait_in_turn(waiter))
	    << "the second run never said it was waiting";
	kill(held.pid, SIGKILL);
	EXPECT_EQ(first.finish(held), 128 + SIGKILL);
	EXPECT_EQ(wait_for(waiter), 0);

	// The held run was stopped in a console write, between two lines.
	const std::vector<std::string> lines =
	    lines_of(first.read("kiv_odp.txt").value_or(""));
	ASSERT_GE(lines.size(), 3u);
	const std::size_t held_lines = lines.size() - 2;
	for (std::size_t i = 0; i < held_lines; ++i)
		ASSERT_EQ(lines[i],
			  i % 2 == 0 ? result_text(7) : result_text(2))
		    << "line " << i;
	EXPECT_EQ(lines[held_lines], result_text(19));
	EXPECT_EQ(lines[held_lines + 1], result_text(3));
	EXPECT_EQ(first.read("kiv_odp.txt")->back(), '\n');
}

// The input is checked before the run waits: a bad one is refused at once.
TEST_F(HeldLock, RefusedInputDoesNotWait)
{
	second.write("kiv_dane.txt", "3 7 2x");
	const Outcome refused = second.run();
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err, text(refusal(1, "not a whole number: \"2x\"")));
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(first.finish(held), 0);
	EXPECT_EQ(first.read("kiv_odp.txt"),
		  text(repeat(result_line(7) + result_line(2), 50000)));
}

// kiv.exe under wine and other builds on one file: a run of one holds the
// lock, a run of the other waits its turn, and the file is the first's
// lines, then the second's, each with its own line ends.
TEST(Lock, TakesTurnsAcrossBuilds)
{
	if (!launched())
		GTEST_SKIP() << "runs kiv.exe under wine beside other builds";
	const char *second_prefix = std::getenv("KIV_SECOND_WINEPREFIX");
	struct {
		const char *name;
		std::string holder, holder_before, waiter, waiter_before;
	} cases[] = {
	    {"KivExeBesideNativeKiv", "", "", native_command(), ""},
	    {"NativeKivBesideKivExe", native_command(), "", "", ""},
	    {"TwoWineservers", "", "", "",
	     second_prefix != nullptr
		 ? std::string("export WINEPREFIX=") + second_prefix
		 : ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.name == std::string("TwoWineservers") &&
		    second_prefix == nullptr)
			continue;
		// Enough to fill the pipe; more would only be slow under wine.
		Folder first, second;
		first.write("kiv_dane.txt", alternating(10000, "7", "2"));
		second.write("kiv_dane.txt", "3 19 3");
		fs::create_symlink(first.dir() / "kiv_odp.txt",
				   second.dir() / "kiv_odp.txt");
		Held held;
		ASSERT_TRUE(first.hold_lock(held, c.holder_before, c.holder));
		pid_t waiter;
		ASSERT_TRUE(
		    second.wait_in_turn(waiter, c.waiter_before, c.waiter))
		    << "the second run never said it was waiting";
		EXPECT_EQ(first.finish(held), 0);
		EXPECT_EQ(wait_for(waiter), 0);
		const auto ends = [](bool native, const std::string &s) {
			return native ? s : text(s);
		};
		EXPECT_TRUE(
		    first.read("kiv_odp.txt") ==
		    ends(!c.holder.empty(),
			 repeat(result_line(7) + result_line(2), 5000)) +
			ends(!c.waiter.empty(),
			     (result_line(19) + result_line(3))))
		    << "the runs' lines are lost, torn or mixed";
	}
}

// A pipe, full, as a run's standard error: the run stalls on its first
// message.
int stalled_pipe(int &reader)
{
	int ends[2];
	if (pipe(ends) != 0)
		return -1;
	fcntl(ends[1], F_SETFL, O_NONBLOCK);
	const std::string chunk(4096, 'x');
	while (write(ends[1], chunk.data(), chunk.size()) > 0) {
	}
	fcntl(ends[1], F_SETFL, 0);
	reader = ends[0];
	return ends[1];
}

// A run whose note or failure message stalls on standard error has let go
// of the result file first: another run takes it at once.  A stop then
// ends the stalled run by its signal.
TEST(Lock, LetGoBeforeAMessage)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX pipes and signals";
	struct {
		const char *name;
		std::string input, redirect, lines;
	} cases[] = {
	    {"Note", "2 7 2", ">../out", result_line(7)},
	    {"FailedConsole", seven_and_two, ">/dev/full", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Folder first, second;
		first.write("kiv_dane.txt", c.input);
		second.write("kiv_dane.txt", "2 19");
		fs::create_symlink(first.dir() / "kiv_odp.txt",
				   second.dir() / "kiv_odp.txt");
		int reader = -1;
		const int err = stalled_pipe(reader);
		ASSERT_GE(err, 0);
		const pid_t pid = first.spawn("exec " + program_command() +
						  " </dev/null " + c.redirect,
					      [err] { dup2(err, 2); });
		close(err);
		const Held on_error{pid, reader};
		ASSERT_TRUE(eventually([&] { return stalled(on_error); }));

		const Outcome next = second.run();
		EXPECT_EQ(next.status, 0);
		EXPECT_EQ(next.err, "") << "the second run waited";
		EXPECT_EQ(first.read("kiv_odp.txt"), c.lines + result_line(19));

		kill(pid, SIGTERM);
		EXPECT_EQ(wait_a_while(pid), 128 + SIGTERM);
		close(reader);
	}
}

} // namespace
