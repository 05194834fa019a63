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

// The result file is rotated while a run waits for its lock, and a third
// run takes the new file: the run that held the old file keeps writing it,
// and the waiter, once it has the old file's lock, finds that the name has
// moved on and waits its turn for the new file, ending its unended last
// line if the third has not.
struct Rotation {
	const char *name;
	const char *rotate;      // shell run in the first run's folder
	bool old_kept;           // kiv_odp.txt.1 is the old file
	std::string replaced_by; // what the new kiv_odp.txt holds at first
};

void PrintTo(const Rotation &r, std::ostream *os)
{
	*os << r.name;
}

const Rotation rotations[] = {
    {"Renamed", "mv kiv_odp.txt kiv_odp.txt.1", true, ""},
    {"Removed", "rm kiv_odp.txt", false, ""},
    {"Replaced", "mv kiv_odp.txt kiv_odp.txt.1 && printf '5 | 4' >kiv_odp.txt",
     true, "5 | 4"},
};

class Rotated : public testing::TestWithParam<Rotation>
{
};

TEST_P(Rotated, TheWaiterWritesTheNewFileInTurn)
{
	const Rotation &r = GetParam();
	const std::string held_lines = text(repeat("7 | 1\n2 | 4\n", 50000));
	Folder first, second, third;
	first.write("kiv_dane.txt", held_input);
	first.write("kiv_odp.txt", "3 | 4");
	second.write("kiv_dane.txt", "3 19 3");
	third.write("kiv_dane.txt", held_input);
	for (const Folder *other : {&second, &third})
		fs::create_symlink(first.dir() / "kiv_odp.txt",
				   other->dir() / "kiv_odp.txt");

	Held held_old, held_new;
	ASSERT_TRUE(first.hold_lock(held_old));
	pid_t waiter;
	ASSERT_TRUE(second.wait_in_turn(waiter))
	    << "the second run never said it was waiting";
	ASSERT_EQ(first.shell(r.rotate), 0);
	ASSERT_TRUE(third.hold_lock(held_new));
	EXPECT_EQ(first.finish(held_old), 0);
	EXPECT_EQ(third.finish(held_new), 0);
	EXPECT_EQ(wait_for(waiter), 0);

	if (r.old_kept) {
		EXPECT_TRUE(first.read("kiv_odp.txt.1") ==
			    "3 | 4" + text("\n") + held_lines)
		    << "the old file holds more or less than the first run's "
		       "lines";
	}
	const std::string ended =
	    r.replaced_by.empty() ? "" : r.replaced_by + text("\n");
	EXPECT_TRUE(first.read("kiv_odp.txt") ==
		    ended + held_lines + text("19 | 1\n3 | 4\n"))
	    << "the new file is not the third run's lines, then the second's";
	EXPECT_EQ(second.read("../err"), text(waiting_notice));
}

INSTANTIATE_TEST_SUITE_P(Table, Rotated, testing::ValuesIn(rotations),
			 [](const auto &info) { return info.param.name; });

} // namespace
