// What a run does when its files or its standard output fail it.

#include "harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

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

} // namespace
