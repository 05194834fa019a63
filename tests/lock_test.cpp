// Runs that share one result file take turns under its lock: nothing is
// lost, mixed or doubled, a run that waits says so, and a run killed while
// it holds the lock lets the next one go on.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string waiting =
    "kiv: kiv_odp.txt: waiting for another run to finish\n";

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

// A shell script that starts n runs of kiv at once, each with its standard
// error in err.I, and ends with status 1 if any of them failed.
std::string at_once(int n)
{
	std::string script;
	for (int i = 0; i < n; ++i)
		script += "{ " + program_command() + " >/dev/null 2>err." +
			  std::to_string(i) + " || echo " + std::to_string(i) +
			  " >>failed; } &\n";
	return script + "wait; test ! -e failed";
}

// What may stand on the standard error of a run that shares the file.
void expect_took_turns(const Folder &folder, int n)
{
	for (int i = 0; i < n; ++i) {
		const auto err = folder.read("err." + std::to_string(i));
		EXPECT_TRUE(err == "" || err == text(waiting)) << *err;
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

// Whichever run comes first ends the old unended line; the other finds it
// ended.
TEST(Lock, UnendedLineIsEndedOnceByRunsAtOnce)
{
	const int rounds = launched() ? 10 : 50;
	const std::string lines = "7 | 1\n2 | 4\n";
	for (int round = 0; round < rounds; ++round) {
		Folder folder;
		folder.write("kiv_dane.txt", "3 7 2");
		folder.write("kiv_odp.txt", "3 | 4");
		ASSERT_EQ(folder.shell(at_once(2)), 0);
		expect_took_turns(folder, 2);
		ASSERT_EQ(folder.read("kiv_odp.txt"),
			  "3 | 4" + text("\n" + lines + lines))
		    << "round " << round;
	}
}

// Enough records that a held run fills its pipe long before it is done.
const std::string held_input = alternating(100000, "7", "2");

// Starts a run that takes the lock of folder's result file and then stands
// still; false if it ended first (as a failed start under wine does).
bool hold_lock(const Folder &folder, Held &held)
{
	for (int tries = 0; tries < 5; ++tries) {
		held = folder.hold();
		const bool holding = eventually([&] {
			const auto lines = folder.read("kiv_odp.txt");
			return (lines && !lines->empty()) ||
			       waitpid(held.pid, nullptr, WNOHANG) == held.pid;
		});
		if (holding && kill(held.pid, 0) == 0 &&
		    waitpid(held.pid, nullptr, WNOHANG) == 0)
			return true;
		close(held.out);
	}
	return false;
}

// Starts a run in folder that waits for the lock, and true once it says
// so.  Its standard error is read as it comes, so it is started without
// the retry of failed starts, and retried here.
bool wait_in_turn(const Folder &folder, pid_t &waiter)
{
	for (int tries = 0; tries < 5; ++tries) {
		waiter = folder.spawn("exec " + program_command(false) +
				      " </dev/null >../out 2>../err");
		int status = -1;
		const bool waits = eventually([&] {
			if (waitpid(waiter, &status, WNOHANG) == waiter)
				return true;
			return folder.read("../err").value_or("") ==
			       text(waiting);
		});
		if (waits && status == -1)
			return true;
		if (status != -1 &&
		    !(WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
		      folder.read("../err") == "" &&
		      folder.read("../out") == ""))
			return false; // not a failed start
	}
	return false;
}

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
		ASSERT_TRUE(hold_lock(first, held));
	}

	Folder first, second;
	Held held;
};

TEST_F(HeldLock, KilledHolderLetsTheWaitingRunGoOn)
{
	second.write("kiv_dane.txt", "3 19 3");
	pid_t waiter;
	ASSERT_TRUE(wait_in_turn(second, waiter))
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
		ASSERT_EQ(lines[i], i % 2 == 0 ? "7 | 1" : "2 | 4")
		    << "line " << i;
	EXPECT_EQ(lines[held_lines], "19 | 1");
	EXPECT_EQ(lines[held_lines + 1], "3 | 4");
	EXPECT_EQ(first.read("kiv_odp.txt")->back(), '\n');
}

// The input is checked before the run waits: a bad one is refused at once.
TEST_F(HeldLock, RefusedInputDoesNotWait)
{
	second.write("kiv_dane.txt", "3 7 2x");
	const Outcome refused = second.run();
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err,
		  text("kiv: kiv_dane.txt:1: not a whole number: \"2x\"\n"));
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(first.finish(held), 0);
	EXPECT_EQ(first.read("kiv_odp.txt"),
		  text(repeat("7 | 1\n2 | 4\n", 50000)));
}

} // namespace
