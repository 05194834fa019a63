// What kiv shows on standard output and says on standard error, and what a
// failing console leaves: only result lines ever reach the result file.

#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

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

// Standard output that fails at any byte of the trace, as under a file-size
// limit: kiv_odp.txt holds the line of each value whose trace was shown
// whole, and of no other.
TEST(Console, FailsInTheMiddle)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	const std::string traces[] = {trace(7), trace(19), trace(2)};
	const std::string lines[] = {result_line(7), result_line(19),
				     result_line(2)};
	std::string all;
	for (const std::string &trace : traces)
		all += trace;
	for (std::size_t limit = 1; limit < all.size(); ++limit) {
		SCOPED_TRACE("limit " + std::to_string(limit));
		Folder folder;
		folder.write("kiv_dane.txt", "4 7 19 2");
		// Standard error is a pipe, which no limit binds.
		ASSERT_EQ(
		    folder.shell("{ prlimit --fsize=" + std::to_string(limit) +
				 " " + program_command() +
				 " </dev/null 2>&1 >../out; echo $? "
				 ">../status; } | cat >../err"),
		    0);
		std::string shown, appended;
		for (std::size_t i = 0; i < std::size(traces); ++i) {
			if (shown.size() + traces[i].size() > limit)
				break;
			shown += traces[i];
			appended += lines[i];
		}
		EXPECT_EQ(folder.read("../status"), "1\n");
		EXPECT_EQ(folder.read("../err"),
			  message("standard output", "File too large"));
		EXPECT_EQ(folder.read("../out"), all.substr(0, limit));
		EXPECT_EQ(folder.read("kiv_odp.txt"), appended);
	}
}

// An answer to --help or --version that meets a file-size limit says so
// and fails, as a trace does; a notice that meets one is lost, and the run
// goes on.  At the limit one byte short of the answer, and at none.
TEST(Console, AnswerUnderAFileSizeLimit)
{
	if (launched())
		GTEST_SKIP() << "needs a POSIX file-size limit";
	const std::string version = "kiv " KIV_VERSION "\n";
	for (const char *arg : {"--help", "--version"}) {
		for (bool short_of_it : {true, false}) {
			SCOPED_TRACE(std::string(arg) +
				     (short_of_it ? ", a byte short" : ""));
			Folder folder;
			const std::size_t limit =
			    short_of_it ? version.size() - 1 : 1 << 20;
			ASSERT_EQ(
			    folder.shell(
				"{ prlimit --fsize=" + std::to_string(limit) +
				" " + program_command() + " " + arg +
				" </dev/null 2>&1 >../out; echo $? "
				">../status; } | cat >../err"),
			    0);
			EXPECT_EQ(folder.read("../status"),
				  short_of_it ? "1\n" : "0\n");
			EXPECT_EQ(folder.read("../err"),
				  short_of_it ? message("standard output",
							"File too large")
					      : "");
		}
	}
	// The log at the limit, which the trace and the lines stay under.
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	const std::string full(1000, 'x');
	folder.write("../log", full);
	const Outcome run =
	    folder.run("data.txt 2>>../log", file_size_limit(full.size()));
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(folder.read("../log"), full);
	EXPECT_EQ(folder.read("kiv_odp.txt"), seven_and_two_lines);
}

// A closed standard descriptor that cannot be opened on /dev/null, which
// keeps it from the files: the run fails before it opens any.
TEST(Console, NoNullDeviceForAClosedDescriptor)
{
	if (!can_fail_calls())
		GTEST_SKIP() << "fails calls in a POSIX process of its own";
	Folder folder;
	folder.write("kiv_dane.txt", seven_and_two);
	const Outcome run = folder.run_command(
	    failing("open:1:EMFILE") + program_command(), "<&-");
	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err, message("/dev/null", "Too many open files"));
	EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
}

// Closed standard descriptors never stand in for the files.
const Scenario closed[] = {
    {"InputAndOutput", true, seven_and_two, "", "<&- >&-", 1,
     message("standard output", "Bad file descriptor"), ""},
    {"OutputAndError", true, seven_and_two, "", ">&- 2>&-", 1, "", ""},
    {"Input", true, seven_and_two, "", "<&-", 0, "", seven_and_two_lines,
     seven_and_two_trace},
};

INSTANTIATE_TEST_SUITE_P(ClosedDescriptors, Scenarios,
			 testing::ValuesIn(closed), scenario_name);

// --help and --version, and their short forms, are answered, and no file is
// read or written; any other argument is named on standard error, quoted as
// a token is, and ignored.
TEST(Arguments, HelpAndVersionTouchNoFile)
{
	// Windows users ask with /? first.
	const std::string usage =
	    std::string("usage: kiv [") + (launched() ? "/? | " : "") +
	    "-h | --help | -V | --version]\n\nReads kiv_dane.txt";
	const auto ignoring = [](const std::string &shown) {
		return message("", "ignoring \"" + shown +
				       "\": kiv reads kiv_dane.txt in the "
				       "current folder");
	};
	struct {
		std::string args;
		std::string out_starts; // all of it, when records
		int records;            // run on the input, or not at all
		std::string err = "";
		bool whole = false; // out_starts is all of it
	} cases[] = {
	    {"--version", "kiv " KIV_VERSION "\n", 0, "", true},
	    {"-V", "kiv " KIV_VERSION "\n", 0, "", true},
	    {"--help", usage, 0},
	    {"-h", usage, 0},
	    {"extra --help", usage, 0},
	    {"-V --help", "kiv " KIV_VERSION "\n", 0, "", true},
	    {"--helpx", trace(7), 1, ignoring("--helpx")},
	    {"data.txt more.txt", trace(7), 1,
	     ignoring("data.txt") + ignoring("more.txt")},
	    {"\"$(printf 'a\\033b\"')\"", trace(7), 1, ignoring("a\\x1bb\\\"")},
	    {std::string(40, 'x'), trace(7), 1,
	     message("", "ignoring \"" + std::string(32, 'x') +
			     "\"...: kiv reads kiv_dane.txt in the current "
			     "folder")},
	    // An empty argument, the shortest there is.
	    {"''", trace(7), 1, ignoring("")},
	    // Letters outside ASCII, and the full-width look-alike of --help,
	    // named from their UTF-8 on either system.
	    {"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87", trace(7), 1,
	     ignoring("za\\xc5\\xbc\\xc3\\xb3\\xc5\\x82\\xc4\\x87")},
	    {"\xd0\x92\xd1\x80\xd0\xb5\xd0\xbc\xd0\xb5\xd0\xbd", trace(7), 1,
	     ignoring("\\xd0\\x92\\xd1\\x80\\xd0\\xb5\\xd0\\xbc\\xd0\\xb5\\xd0"
		      "\\xbd")},
	    {"\xef\xbc\x8d\xef\xbc\x8dhelp", trace(7), 1,
	     ignoring("\\xef\\xbc\\x8d\\xef\\xbc\\x8dhelp")},
	    // How Windows users ask for help.
	    {"'/?'", launched() ? usage : trace(7), launched() ? 0 : 1,
	     launched() ? "" : ignoring("/?")},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args);
		Folder folder;
		folder.write("kiv_dane.txt", "2 7");
		const Outcome run = folder.run(c.args);
		EXPECT_EQ(run.status, 0);
		EXPECT_EQ(run.err, text(c.err));
		EXPECT_EQ(c.whole
			      ? run.out
			      : run.out.substr(0, text(c.out_starts).size()),
			  text(c.out_starts));
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  c.records
			      ? std::optional<std::string>(text(result_line(7)))
			      : std::nullopt);
	}
}

// An answer that cannot be written is a failure, said as any other.
TEST(Arguments, AnswerToAFullDevice)
{
	if (launched())
		GTEST_SKIP() << "needs /dev/full";
	for (const char *arg : {"--help", "--version"}) {
		SCOPED_TRACE(arg);
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run =
		    folder.run(std::string(arg) + " >/dev/full");
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.err, message("standard output",
					   "No space left on device"));
		EXPECT_EQ(folder.read("kiv_odp.txt"), std::nullopt);
	}
}

// The program's own name is no argument: started by a name that reads as
// one, kiv runs as any run does.
TEST(Arguments, ProgramNamedLikeAnOption)
{
	if (launched())
		GTEST_SKIP() << "names the program as POSIX's exec -a does";
	for (const char *name : {"--help", "-V"}) {
		Folder folder;
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run_command(
		    "bash -c 'exec -a \"$0\" \"$1\"' " + std::string(name) +
		    " " + program_command());
		EXPECT_EQ(run.status, 0) << name;
		EXPECT_EQ(run.out, seven_and_two_trace) << name;
		EXPECT_EQ(folder.read("kiv_odp.txt"), seven_and_two_lines);
	}
}

// --help ends by saying where more is: the manual page, and how to read it
// before it is installed, or on Windows the README.txt beside kiv.exe.
TEST(Arguments, HelpNamesTheManualOfItsPlatform)
{
	Folder folder;
	const Outcome run = folder.run("--help");
	EXPECT_EQ(run.status, 0);
	const std::string more =
	    launched() ? "More is in README.txt, beside kiv.exe.\n"
		       : "More is in kiv(1), or man -l build/kiv.1 before it "
			 "is installed.\n";
	EXPECT_GE(run.out.size(), text(more).size());
	EXPECT_EQ(run.out.substr(run.out.size() -
				 std::min(run.out.size(), text(more).size())),
		  text(more));
}

// The trace and the result line as the README spells them out for these
// starting values: what every test's trace() and result_line() are held
// to.
TEST(Formats, AsTheReadmeSpellsThem)
{
	const struct {
		long long value;
		const char *trace, *line;
	} spelled[] = {
	    {7, "7\n49\n97\n130\n10\n1\n\n1\n", "7 | 1\n"},
	    {2, "2\n4\n\n16\n", "2 | 4\n"},
	    {4, "4\n\n16\n", "4 | 4\n"},
	    {1, "1\n\n1\n", "1 | 1\n"},
	    {3, "3\n9\n81\n65\n61\n37\n58\n89\n145\n42\n20\n4\n\n16\n",
	     "3 | 4\n"},
	    {-7, "-7\n49\n97\n130\n10\n1\n\n1\n", "-7 | 1\n"},
	    {-2147483648LL, "-2147483648\n275\n78\n113\n11\n2\n4\n\n16\n",
	     "-2147483648 | 4\n"},
	};
	for (const auto &s : spelled) {
		EXPECT_EQ(trace(s.value), s.trace) << s.value;
		EXPECT_EQ(result_line(s.value), s.line) << s.value;
	}
}

// The bundled example, run as the README's quick start runs it: its
// trace and its lines are the files beside it, byte for byte.
TEST(Example, AsTheReadmeShowsIt)
{
	const fs::path examples = fs::path(KIV_TESTS_DIR) / ".." / "examples";
	const auto bundled = [&](const char *name) {
		std::ifstream in(examples / name, std::ios::binary);
		std::ostringstream content;
		content << in.rdbuf();
		return content.str();
	};
	const std::string output = bundled("expected-output.txt");
	const std::string lines = bundled("expected-kiv_odp.txt");
	ASSERT_FALSE(output.empty());
	ASSERT_FALSE(lines.empty());
	Folder folder;
	folder.write("kiv_dane.txt", bundled("kiv_dane.txt"));
	const Outcome run = folder.run();
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, text(output));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(folder.read("kiv_odp.txt"), text(lines));
	EXPECT_EQ(output, seven_and_two_trace);
}

// The suite means what it runs kiv with: the caller's temporary folder,
// locale and ignored signals change nothing of it.  The tests that read a
// temporary folder, show a message or stop a run run again, in a process
// of their own, with TMPDIR a folder that is not there, the locale
// ASCII's, and the stops ignored as nohup and a script's background job
// leave them.
TEST(Environment, CallersFolderAndLocaleChangeNothing)
{
	Folder folder;
	const std::string self = fs::read_symlink("/proc/self/exe").string();
	const std::string out = folder.out_path().string();
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		setenv("TMPDIR", "/no-such-folder", 1);
		setenv("LC_ALL", "POSIX", 1);
		setenv("LANG", "POSIX", 1);
		for (int stop : {SIGHUP, SIGINT, SIGQUIT})
			std::signal(stop, SIG_IGN);
		const int fd =
		    open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fd, 1);
		dup2(fd, 2);
		execl(self.c_str(), self.c_str(),
		      "--gtest_filter=Pipes.*:KindsOfInput/*:Inputs/"
		      "*:Arguments.*:"
		      "Signals.StopFinishesTheRecordThenEndsBySignal",
		      nullptr);
		_exit(127);
	}
	EXPECT_EQ(wait_for(pid), 0) << folder.read("../out").value_or("");
}

// A plain program of the Windows build, which setting names, run under
// wine: it says what differs.
void run_under_wine(const char *setting)
{
	const char *program = std::getenv(setting);
	if (!launched() || program == nullptr)
		GTEST_SKIP()
		    << "runs a program of the Windows build under wine";
	Folder folder;
	const Outcome run = folder.run_command(under_wine(program, ""));
	EXPECT_EQ(run.status, 0) << run.out;
}

// What Windows errors kiv meets, in the native build's words: a pure
// table.
// What a terminal under script(1) shows of kiv.exe's console, as the lines
// it wrote: without wine's escapes that hide and show the cursor, and with
// no CR, which the terminal puts before each LF and the console after a
// line.
std::string shown_lines(std::string shown)
{
	for (const char *escape : {"\x1b[?25l", "\x1b[?25h"})
		for (std::size_t at;
		     (at = shown.find(escape)) != std::string::npos;)
			shown.erase(at, std::string(escape).size());
	shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
	return shown;
}

// A console that shows part of what kiv.exe gave it, once or every time
// (tests/win32_faults.cpp): the rest is given again, and the trace is
// shown whole, once.
TEST(Console, ShownInPartsUnderWine)
{
	const char *faults = std::getenv("KIV_FAULTS");
	if (!launched() || faults == nullptr)
		GTEST_SKIP() << "shows kiv.exe's console under wine";
	for (const char *spec :
	     {"WriteConsoleW:1:short", "WriteConsoleW:2:short",
	      "WriteConsoleW:1+:short"}) {
		SCOPED_TRACE(spec);
		Folder folder;
		if (folder.shell("command -v script >/dev/null") != 0)
			GTEST_SKIP() << "needs script(1), of util-linux";
		folder.write("kiv_dane.txt", seven_and_two);
		const Outcome run = folder.run_command(
		    "env KIV_FAIL=" + shell_quote(spec) +
		    " KIV_FAIL_LOG=../log script -qfec " +
		    shell_quote("wine " + shell_quote(faults)) + " /dev/null");
		EXPECT_EQ(run.status, 0) << run.out;
		EXPECT_NE(folder.read("../log").value_or(""), "");
		EXPECT_EQ(shown_lines(run.out), seven_and_two_trace);
		EXPECT_EQ(folder.read("kiv_odp.txt"),
			  text(seven_and_two_lines));
	}
}

// A console write whose text cannot be had as wide characters fails as any
// write does: said, on the console still, and no line appended.
TEST(Console, TextNotConvertedUnderWine)
{
	const char *faults = std::getenv("KIV_FAULTS");
	if (!launched() || faults == nullptr)
		GTEST_SKIP() << "shows kiv.exe's console under wine";
	Folder folder;
	if (folder.shell("command -v script >/dev/null") != 0)
		GTEST_SKIP() << "needs script(1), of util-linux";
	folder.write("kiv_dane.txt", seven_and_two);
	const Outcome run = folder.run_command(
	    "env KIV_FAIL=MultiByteToWideChar:1:ERROR_NO_UNICODE_TRANSLATION "
	    "script -qfec " +
	    shell_quote("wine " + shell_quote(faults)) + " /dev/null");
	EXPECT_EQ(run.status, 1) << run.out;
	EXPECT_EQ(shown_lines(run.out),
		  message("standard output", "Input/output error"));
	EXPECT_EQ(folder.read("kiv_odp.txt"), "");
}

TEST(WindowsErrors, InTheNativeWords)
{
	run_under_wine("KIV_WINDOWS_ERRORS");
}

// The pure parts of kiv, as the Windows build makes them.
TEST(Units, PurePartsUnderWine)
{
	run_under_wine("KIV_UNITS");
}

} // namespace
