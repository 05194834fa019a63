// The result file rotated under a run: renamed, removed, replaced or cut
// to nothing.  A run writes the file it locked, and only that one.

#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{

// Enough records that a held run fills its pipe long before it is done.
const std::string held_input = alternating(100000, "7", "2");

// Whether /proc/locks shows a lock held on the file of inode, or, if
// waiting, a lock waited for.
bool locked(ino_t inode, bool waiting)
{
	std::ifstream locks("/proc/locks");
	const std::string file = ":" + std::to_string(inode) + " ";
	for (std::string line; std::getline(locks, line);)
		if ((line.find(" -> ") != std::string::npos) == waiting &&
		    line.find(file) != std::string::npos)
			return true;
	return false;
}

ino_t inode_of(const fs::path &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The result file is rotated while a run waits for its lock, and a third
// run takes the new file: the run that held the old file keeps writing it,
// and the waiter, once it has the old file's lock, finds that the name has
// moved on and waits its turn for the new file, ending its unended last
// line if the third has not.
struct Rotation {
	const char *name;
	std::string rotate;      // shell run in the first run's folder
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
    {"Replaced",
     "mv kiv_odp.txt kiv_odp.txt.1 && printf '" + result_text(5) +
	 "' >kiv_odp.txt",
     true, result_text(5)},
};

class Rotated : public testing::TestWithParam<Rotation>
{
};

TEST_P(Rotated, TheWaiterWritesTheNewFileInTurn)
{
	const Rotation &r = GetParam();
	const std::string held_lines =
	    text(repeat(result_line(7) + result_line(2), 50000));
	Folder first, second, third;
	first.write("kiv_dane.txt", held_input);
	first.write("kiv_odp.txt", result_text(3));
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
	// The waiter, on to the new file, has let go of the old one, which
	// nobody else holds now.
	if (!launched() && r.old_kept) {
		const ino_t old_file = inode_of(first.dir() / "kiv_odp.txt.1");
		const ino_t new_file = inode_of(first.dir() / "kiv_odp.txt");
		EXPECT_TRUE(eventually([&] { return locked(new_file, true); }));
		EXPECT_FALSE(locked(old_file, false))
		    << "the waiter keeps the old file locked";
	}
	EXPECT_EQ(third.finish(held_new), 0);
	EXPECT_EQ(wait_for(waiter), 0);

	if (r.old_kept) {
		EXPECT_TRUE(first.read("kiv_odp.txt.1") ==
			    result_text(3) + text("\n") + held_lines)
		    << "the old file holds more or less than the first run's "
		       "lines";
	}
	const std::string ended =
	    r.replaced_by.empty() ? "" : r.replaced_by + text("\n");
	EXPECT_TRUE(first.read("kiv_odp.txt") ==
		    ended + held_lines + text(result_line(19) + result_line(3)))
	    << "the new file is not the third run's lines, then the second's";
	EXPECT_EQ(second.read("../err"), text(waiting_notice));
}

INSTANTIATE_TEST_SUITE_P(Table, Rotated, testing::ValuesIn(rotations),
			 [](const auto &info) { return info.param.name; });

// A run waits while the result file is rotated, then meets a file-size
// limit in the new file: the torn line is cut back there, and the old file
// is left exactly as the run that held it wrote it.
TEST(Rotation, CutBackInTheNewFile)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	Folder first, second;
	first.write("kiv_dane.txt", held_input);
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
		  waiting_notice + message("kiv_odp.txt", "File too large"));
	EXPECT_TRUE(first.read("kiv_odp.txt.1") ==
		    repeat(result_line(7) + result_line(2), 50000))
	    << "the old file is not just the first run's lines";
	bool all_fit;
	EXPECT_EQ(first.read("kiv_odp.txt"),
		  lines_that_fit(alternating_lines(200, result_text(19),
						   result_text(-2147483648)),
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
	folder.write("kiv_dane.txt", held_input);
	const std::size_t limit = 100000;
	Held held;
	ASSERT_TRUE(folder.hold_lock(held, file_size_limit(limit)));
	ASSERT_EQ(folder.shell("truncate -s 0 kiv_odp.txt"), 0);
	EXPECT_EQ(folder.finish(held), 1);

	EXPECT_EQ(folder.read("../err"),
		  message("kiv_odp.txt", "File too large"));
	const std::string result = folder.read("kiv_odp.txt").value_or("");
	EXPECT_LE(result.size(), limit);
	EXPECT_GT(result.size(), limit - 6);
	EXPECT_TRUE(alternates(result, result_text(7), result_text(2)))
	    << "the file is not whole result lines alone";
}

} // namespace
