// What kiv writes to its result file, and what it leaves there when the
// file or the system fails it: only whole lines, and one message.

#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// Whether name in folder, made sparse, takes no room for its hole: a file
// system that would write 4 GiB of zeros for it is not one to test on.
bool sparse(const Folder &folder, const std::string &name)
{
	struct stat st;
	return stat((folder.dir() / name).c_str(), &st) == 0 &&
	       st.st_blocks * 512 < (1 << 20);
}

// The last n bytes of a file, read without the rest.
std::string tail_of(const fs::path &path, std::size_t n)
{
	std::ifstream in(path, std::ios::binary);
	in.seekg(-static_cast<std::streamoff>(n), std::ios::end);
	std::string tail(n, '\0');
	in.read(tail.data(), static_cast<std::streamsize>(n));
	return tail;
}

// Files past 4 GiB, made sparse: a result file's last byte is looked at
// where it is, and an input's end is its whole size.
TEST(Result, FilesPastFourGiB)
{
	const std::uintmax_t four_gib = std::uintmax_t{1} << 32;
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	ASSERT_EQ(folder.shell("truncate -s 4G kiv_odp.txt && printf '" +
			       result_line(3) + "' >>kiv_odp.txt"),
		  0);
	if (!sparse(folder, "kiv_odp.txt"))
		GTEST_SKIP() << "this file system writes a sparse file's hole";
	Outcome run = folder.run();
	EXPECT_EQ(run.status, 0);
	const std::string after = result_line(3) + text(seven_and_two_lines);
	EXPECT_EQ(fs::file_size(folder.dir() / "kiv_odp.txt"),
		  four_gib + after.size());
	EXPECT_EQ(tail_of(folder.dir() / "kiv_odp.txt", after.size()), after);

	// A result file of a UTF-8 mark and then a hole, 2^32 + 3 bytes: not a
	// mark alone, so its last line, a NUL, is ended first.
	Folder marked;
	marked.write("kiv_dane.txt", seven_and_two);
	ASSERT_EQ(marked.shell("printf '\\357\\273\\277' >kiv_odp.txt && "
			       "truncate -s 4294967299 kiv_odp.txt"),
		  0);
	run = marked.run();
	EXPECT_EQ(run.status, 0);
	const std::string ended = text("\n" + seven_and_two_lines);
	EXPECT_EQ(fs::file_size(marked.dir() / "kiv_odp.txt"),
		  four_gib + 3 + ended.size());
	EXPECT_EQ(tail_of(marked.dir() / "kiv_odp.txt", ended.size()), ended);

	// A line torn past 4 GiB is taken back from where it stands.
	if (can_fail_calls()) {
		Folder torn;
		torn.write("kiv_dane.txt", seven_and_two);
		ASSERT_EQ(torn.shell("truncate -s 4G kiv_odp.txt && printf '" +
				     result_line(3) + "' >>kiv_odp.txt"),
			  0);
		run = torn.run_command(failing("write:2:short,write:3:ENOSPC") +
				       program_command());
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err,
			  message("kiv_odp.txt", "No space left on device"));
		EXPECT_EQ(fs::file_size(torn.dir() / "kiv_odp.txt"),
			  four_gib + result_line(3).size());
	}

	// The input's hole is NULs after its values: more follows them.  Its
	// size is 2^32 + 1, so that an end made of its halves folded or cut
	// falls inside its values.
	Folder input;
	input.write("kiv_dane.txt", "3 7 2\n");
	ASSERT_EQ(input.shell("truncate -s 4294967297 kiv_dane.txt"), 0);
	ASSERT_TRUE(sparse(input, "kiv_dane.txt"));
	run = input.run();
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, text(seven_and_two_trace));
	EXPECT_EQ(run.err, text(more_follows(2, 3)));
	EXPECT_EQ(input.read("kiv_odp.txt"), text(seven_and_two_lines));
}

// A result file kiv makes is readable and writable by all whom the umask
// lets, as a file an editor saves is.
TEST(Result, MadeAsTheUmaskAllows)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX permissions";
	for (const auto &[umask, mode] :
	     {std::pair<const char *, fs::perms>{"000", fs::perms(0666)},
	      {"022", fs::perms(0644)},
	      {"077", fs::perms(0600)}}) {
		// And where the open to read and write is refused, by the
		// open to write alone that follows it.
		for (bool refused : {false, true}) {
			if (refused && !can_fail_calls())
				continue;
			Folder folder;
			folder.write("kiv_dane.txt", seven_and_two);
			const Outcome run = folder.run_command(
			    (refused ? failing("open:2:EACCES") : "") +
				program_command(),
			    "", "umask " + std::string(umask));
			EXPECT_EQ(run.status, 0) << run.err;
			EXPECT_EQ(fs::status(folder.dir() / "kiv_odp.txt")
				      .permissions(),
				  mode)
			    << umask << (refused ? ", refused" : "");
		}
	}
}

// New lines are never glued to an old last line that lacks its line end.
TEST(Result, UnendedLastLineIsEnded)
{
	struct {
		std::string input, old, after;
	} cases[] = {
	    {seven_and_two, result_text(3),
	     result_line(3) + seven_and_two_lines},
	    {seven_and_two, "", seven_and_two_lines},
	    {seven_and_two, result_line(3),
	     result_line(3) + seven_and_two_lines},
	    {"1", result_text(3), result_text(3)},
	    // The longest line there is: a line end, the longest value and
	    // its terminal value; and after it a value of one digit.
	    {"3 -2147483648 7", result_text(3),
	     result_line(3) + result_line(-2147483648LL) + result_line(7)},
	    // The last byte is looked at in a file of any size but 0.
	    {seven_and_two, "x", "x\n" + seven_and_two_lines},
	    {seven_and_two, "\n", "\n" + seven_and_two_lines},
	    {seven_and_two, "xy", "xy\n" + seven_and_two_lines},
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

const Scenario kinds_of_result[] = {
    // A FIFO or a device as the result file is written as it is, never
    // looked at; so are they under wine, where a FIFO is a pipe and a
    // device a character device to kiv.exe.
    {"FifoWithReader", false, seven_and_two,
     "mkfifo kiv_odp.txt; cat kiv_odp.txt >got &", "", 0, "",
     seven_and_two_lines, seven_and_two_trace, "got"},
    {"Device", false, seven_and_two, "ln -s /dev/null kiv_odp.txt", "", 0, "",
     "", seven_and_two_trace},
    // The result file may not be the input: its lines would become values.
    {"HardLinkToTheInput", false, seven_and_two, "ln kiv_dane.txt kiv_odp.txt",
     "", 1, message("kiv_odp.txt", "is the input file, kiv_dane.txt"),
     seven_and_two, ""},
    {"SymbolicLinkToTheInput", false, seven_and_two,
     "ln -s kiv_dane.txt kiv_odp.txt", "", 1,
     message("kiv_odp.txt", "is the input file, kiv_dane.txt"), seven_and_two,
     ""},
    // Standard output or error sent to the result file without >> would
    // write over the lines appended after it: refused before any line,
    // saying how to keep both; with >> it appends as the lines do, trace
    // and line in turn.  (A handle of Windows has no such mode to ask
    // for: it is taken to append; and under wine a trace and the lines
    // land in another order.)
    {"StandardOutputWritingOver", true, seven_and_two, "", ">kiv_odp.txt", 1,
     message("kiv_odp.txt", "is standard output, which would write over its "
			    "lines: kiv >>kiv_odp.txt keeps both"),
     ""},
    {"StandardOutputAppending", true, seven_and_two, "", ">>kiv_odp.txt", 0, "",
     trace(7) + result_line(7) + trace(2) + result_line(2)},
    {"StandardErrorWritingOver", true, seven_and_two, "", "2>kiv_odp.txt", 1,
     "",
     message("kiv_odp.txt", "is standard error, which would write over its "
			    "lines: kiv 2>>kiv_odp.txt keeps both")},
    {"StandardErrorAppending", false, seven_and_two, "", "2>>kiv_odp.txt", 0,
     "", seven_and_two_lines},
    // A result file saved as UTF-8 with a mark alone is appended to,
    // after the mark.
    {"Utf8WithAMark", false, seven_and_two,
     "printf '\\357\\273\\277' >kiv_odp.txt", "", 0, "",
     "\xEF\xBB\xBF" + seven_and_two_lines, seven_and_two_trace},
};

INSTANTIATE_TEST_SUITE_P(KindsOfResult, Scenarios,
			 testing::ValuesIn(kinds_of_result), scenario_name);

// Standard output is the result file, and whether it appends cannot be
// told: the run fails, saying why, before any line.
TEST(Result, StandardOutputsModeUnknown)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	const Outcome run = folder.run_command(
	    failing("fcntl:4:EBADF") + program_command(), ">>kiv_odp.txt");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.err, message("standard output", "Bad file descriptor"));
	EXPECT_EQ(folder.read("kiv_odp.txt"), "");
}

// A result file that was not there is made as any writer makes one: read
// and written by all, but for what the umask takes away.
TEST(Result, MadeAsAnyWriterMakesIt)
{
	if (launched())
		GTEST_SKIP() << "needs POSIX permissions";
	for (const char *umask : {"022", "000", "077"}) {
		SCOPED_TRACE(umask);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run =
		    folder.run("", std::string("umask ") + umask);
		EXPECT_EQ(run.status, 0);
		const auto mode =
		    fs::status(folder.dir() / "kiv_odp.txt").permissions();
		EXPECT_EQ(static_cast<unsigned>(mode),
			  0666u & ~std::stoul(umask, nullptr, 8));
	}
}

// A result file saved as UTF-16, with or without a last line end, is left
// as it is, and the run says why.
TEST(Result, Utf16ResultFileLeftAsItIs)
{
	for (bool little : {true, false}) {
		for (const std::string &old :
		     {utf16("3 | 4", little), utf16("3 | 4\r\n", little),
		      utf16("", little)}) {
			SCOPED_TRACE(std::to_string(old.size()) +
				     (little ? " bytes, little-endian"
					     : " bytes, big-endian"));
			Folder folder;
			folder.write("kiv_dane.txt", seven_and_two);
			folder.write("kiv_odp.txt", old);
			const Outcome run = folder.run();
			EXPECT_EQ(run.status, 1);
			EXPECT_EQ(run.out, "");
			EXPECT_EQ(run.err,
				  text(message("kiv_odp.txt",
					       "is saved as UTF-16, and kiv "
					       "appends UTF-8: save it as "
					       "UTF-8 first")));
			EXPECT_EQ(folder.read("kiv_odp.txt"), old);
		}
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
	EXPECT_EQ(run.err, message("kiv_odp.txt", "No space left on device"));
	// The run stops at the first line it cannot write, whose value's
	// trace is shown whole.
	EXPECT_EQ(run.out, trace(7));
}

// A file-size limit that falls anywhere in a line: the run stops at that
// line, and the file keeps the lines before it, whole; so it does too on a
// file system that cannot lock, where the run goes on without the lock.
TEST(Result, FileSizeLimitFallsInsideALine)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	const std::string input = "6 7 19 -2147483648 2 145";
	const std::vector<std::string> lines = {
	    result_line(7), result_line(19), result_line(-2147483648),
	    result_line(2), result_line(145)};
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
			const Outcome run = folder.run_command(
			    (locking ? "" : without_locks()) +
				program_command(),
			    "", file_size_limit(limit));
			SCOPED_TRACE("padding " + std::to_string(padding) +
				     (locking ? "" : ", no lock"));
			EXPECT_EQ(run.status, all_fit ? 0 : 1);
			EXPECT_EQ(run.err, all_fit ? ""
						   : message("kiv_odp.txt",
							     "File too large"));
			EXPECT_EQ(folder.read("kiv_odp.txt"), expected);
		}
	}
}

// A disk that fills up anywhere in a line: the run stops at that line,
// takes back what the system took of it, and leaves the lines before it
// whole.  This runs under wine too, so it shows the Windows cut-back.
TEST(Result, FullDiskInsideALine)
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
	for (const std::string &line :
	     {result_line(7), result_line(19), result_line(-2147483648),
	      result_line(2), result_line(145)})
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

// Standard output appended to the result file (kiv >> kiv_odp.txt) with a
// file-size limit that falls at every byte of what the run writes: a torn
// result line is taken back, and nothing else; a torn trace is the
// console's, and stays.
TEST(Result, TraceAppendedToTheResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	struct Write {
		std::string bytes;
		bool console;
	};
	const Write writes[] = {
	    {trace(7), true},
	    {result_line(7), false},
	    {trace(2), true},
	    {result_line(2), false},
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
				err = message("standard output",
					      "File too large");
			} else {
				err = message("kiv_odp.txt", "File too large");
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

// A file with the append-only attribute, as logs have, is locked and
// looked at like any other; a line torn on it cannot be taken back, and the
// run says so.
TEST(Result, AppendOnlyResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs chattr(1)";
	for (bool limited : {false, true}) {
		Folder folder;
		folder.write("kiv_dane.txt",
			     limited ? "4 7 19 -2147483648" : "3 7 2");
		folder.write("kiv_odp.txt", limited
						? std::string(999, 'x') + "\n"
						: result_text(3));
		if (folder.shell("chattr +a kiv_odp.txt 2>/dev/null") != 0)
			GTEST_SKIP()
			    << "this file system, or this user, cannot "
			       "make a file append-only";
		Undo clear{"chattr -a '" +
			   (folder.dir() / "kiv_odp.txt").string() + "'"};
		if (!limited) {
			ASSERT_EQ(folder.shell(at_once(2)), 0);
			EXPECT_EQ(
			    folder.read("kiv_odp.txt"),
			    result_line(3) +
				repeat(result_line(7) + result_line(2), 2));
			continue;
		}
		// The limit falls inside the third line.
		const std::string whole_lines = std::string(999, 'x') + "\n" +
						result_line(7) +
						result_line(19);
		const std::string all =
		    whole_lines + result_line(-2147483648LL);
		ASSERT_LT(whole_lines.size(), 1024u);
		ASSERT_GT(all.size(), 1024u);
		const Outcome run = folder.run("", file_size_limit(1024));
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, "kiv: kiv_odp.txt: part of a line is left "
				   "at its end: File too large\n");
		EXPECT_EQ(folder.read("kiv_odp.txt"), all.substr(0, 1024));
	}
}

// A result file the user may write but not read is still locked, so runs
// at once take turns; only the look at its last byte is lost, and with it
// any cut-back.
TEST(Result, WriteOnlyResultFile)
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
		    limited ? std::string(999, 'x') + "\n" : result_line(3);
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
			EXPECT_EQ(
			    folder.read("kiv_odp.txt"),
			    old + repeat(result_line(7) + result_line(2), 2));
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
		const std::string all = old + result_line(7) + result_line(19) +
					result_line(-2147483648LL);
		ASSERT_GT(all.size(), 1024u);
		ASSERT_LT(all.size() - result_line(-2147483648LL).size(),
			  1024u);
		EXPECT_EQ(folder.read("kiv_odp.txt"), all.substr(0, 1024));
	}
}

// The result file under a lease, as Samba's oplocks and NFS delegations
// take one: the run waits for the lease to be broken, as the shell's >>
// does, then appends.
TEST(Result, LeasedResultFile)
{
	if (launched())
		GTEST_SKIP() << "needs fcntl(F_SETLEASE)";
	// The break is told by a signal that must not end the test.
	const auto was = signal(SIGIO, SIG_IGN);
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	folder.write("kiv_odp.txt", result_line(3));
	const int leased =
	    open((folder.dir() / "kiv_odp.txt").c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(leased, 0);
	if (fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
		close(leased);
		signal(SIGIO, was);
		GTEST_SKIP() << "cannot take a lease here";
	}
	const pid_t pid = folder.spawn("exec " + program_command() +
				       " </dev/null >../out 2>../err");
	// The lease is being broken once the run opens the file to write it.
	EXPECT_TRUE(eventually([&] {
		return fcntl(leased, F_GETLEASE) == F_UNLCK ||
		       folder.read("../err").value_or("") != "";
	}));
	EXPECT_EQ(folder.read("kiv_odp.txt"), result_line(3));
	fcntl(leased, F_SETLEASE, F_UNLCK);
	close(leased);
	signal(SIGIO, was);
	EXPECT_EQ(wait_for(pid), 0);
	EXPECT_EQ(folder.read("../err"), "");
	EXPECT_EQ(folder.read("kiv_odp.txt"),
		  result_line(3) + seven_and_two_lines);
}

// A file another Windows program holds open without sharing it, as
// spreadsheet programs hold what they open, is said to be in use: the input
// and the result file alike, and nothing is written.
TEST(Result, FileInUseByAnotherProgram)
{
	const char *holder = std::getenv("KIV_HOLD_UNSHARED");
	if (!launched() || holder == nullptr)
		GTEST_SKIP() << "holds a file unshared under wine";
	for (const char *held : {"kiv_dane.txt", "kiv_odp.txt"}) {
		SCOPED_TRACE(held);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		folder.write("kiv_odp.txt", text(result_line(3)));
		const Outcome run = folder.run_command(under_wine(
		    holder, std::string(held) + " " + windows_program_path()));
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err,
			  text(message(held, "in use by another program")));
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(folder.read("kiv_odp.txt"), text(result_line(3)));
	}
}

} // namespace
