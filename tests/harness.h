// Runs the built kiv in a folder of its own and collects all it leaves.
#pragma once

#include "formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// What kiv says on standard error: "kiv: WHERE: REASON" and a line end; a
// refusal of the input names its line.
std::string message(const std::string &where, const std::string &reason);
std::string refusal(int line, const std::string &reason);

// What a run says when another run holds the result file's lock.
inline const std::string waiting_notice =
    message("kiv_odp.txt", "waiting for another run to finish");

// The input most cases need, the trace it shows and the lines it appends.
inline const std::string seven_and_two = "3 7 2";
inline const std::string seven_and_two_trace = trace(7) + trace(2);
inline const std::string seven_and_two_lines =
    result_line(7, 1) + result_line(2, 4);

// The note of a run whose input holds more after the values that count
// asks for, at line.
std::string more_follows(int line, int count);

// AddressSanitizer wants the whole address space, and its runtime first
// among the preloaded libraries.
extern const bool sanitized;

bool starts_with(const std::string &s, const std::string &prefix);

// s as one word of a shell command.
std::string shell_quote(const std::string &s);

// The program runs behind a launcher, such as wine, and so not as a plain
// POSIX process.
bool launched();

// s with each line end as the program under test writes it.
std::string text(const std::string &s);

// The lines of s, without their line ends (LF or CR LF).
std::vector<std::string> lines_of(const std::string &s);

// s, n times over.
std::string repeat(const std::string &s, int n);

// A name of more than 160 bytes as a message shows it: its first 78 bytes,
// "..." and its last 78, where no letter is cut at either.
std::string shortened(const std::string &name);

// An input of n records whose starting values are first, second, first,
// second and so on.
std::string alternating(int n, const std::string &first,
			const std::string &second);

// The result lines of alternating(n, first, second), each with its line
// end.
std::vector<std::string> alternating_lines(int n, const std::string &first,
					   const std::string &second);

// The lines that fit whole in limit bytes after from bytes, and whether all
// did.
std::string lines_that_fit(const std::vector<std::string> &lines,
			   std::size_t from, std::size_t limit, bool &all_fit);

// True when content is whole lines that alternate between one and other,
// starting with either.
bool alternates(const std::string &content, const std::string &one,
		const std::string &other);

// text in UTF-8 as UTF-16 with its byte-order mark, as Notepad's "Unicode"
// and PowerShell 5's > save it.
std::string utf16(const std::string &text, bool little);

// A shell script for a scenario's before: kiv_dane.txt becomes a FIFO that
// a writer in the background fills with what the file held.
inline const std::string through_a_fifo =
    "mv kiv_dane.txt data; mkfifo kiv_dane.txt; cat data >kiv_dane.txt &";

// A shell command that limits the size of the files that the shell and
// what it starts may write.
std::string file_size_limit(std::size_t limit);

// The shell words, put before the words that start kiv, that make the
// system's calls that spec names fail in it (tests/fail_calls.cpp), and
// log each failure to the file log; "" behind a launcher or a sanitizer,
// whose runtime must come first.
std::string failing(const std::string &spec, const std::string &log = "");

// Whether calls can be made to fail in kiv here.
bool can_fail_calls();

// The shell words that make a run's file system one that cannot lock.
std::string without_locks();

// The shell words that hold kiv's lock on file while the words after them
// run, as another run of kiv would.
std::string holding_the_lock(const std::string &file);

// A run in a folder of its own and all it leaves: exit status, standard
// error, and the bytes of the result file (or of what a reader of it got).
struct Scenario {
	const char *name;
	bool posix; // needs POSIX descriptors or FIFOs
	std::string input;
	std::string before; // shell run in the folder first
	std::string redirect;
	int status;
	std::string err;
	std::optional<std::string> result;
	// What standard output shows, where the run writes it to ../out.
	std::optional<std::string> out = std::nullopt;
	const char *result_name = "kiv_odp.txt";
};

void PrintTo(const Scenario &s, std::ostream *os);

// The tables of scenarios, one test a row, each instantiated as
//   INSTANTIATE_TEST_SUITE_P(Name, Scenarios, testing::ValuesIn(table),
//                            scenario_name);
class Scenarios : public testing::TestWithParam<Scenario>
{
};

std::string scenario_name(const testing::TestParamInfo<Scenario> &info);

// A shell script for a scenario's before: holds the result file's lock, as
// another run would, until the run says it waits for it in said_in (half a
// minute at most), then runs then.
std::string holding_until_waiting(const std::string &then,
				  const std::string &said_in = "../err");

// holding_until_waiting(), then writes changed to the input, which is
// printf(1)'s format: the input's time is then new, or as it was if
// same_time.
std::string change_while_waiting(const std::string &changed,
				 bool same_time = false,
				 const std::string &said_in = "../err");

// holding_until_waiting(), then puts a new file of the same content, size
// and time in the input's place.
std::string replace_while_waiting(const std::string &content);

// bytes as printf(1)'s format writes them, each escaped.
std::string printf_escaped(const std::string &bytes);

// The shell words that run a program of the Windows build under wine, with
// args, trying again a start that wine failed; and the Windows path of the
// program under test, for such a program to start it.
std::string under_wine(const std::string &program, const std::string &args);
std::string windows_program_path();

// Undoes what a test did to the system (an attribute set, a file system
// mounted) that would keep its folder from being removed.
struct Undo {
	std::string command;
	~Undo();
};

// The path of the program under test.
std::string program_path();

// The shell words that start the kiv built beside the tests, whatever the
// program under test is.
std::string native_command();

// The shell words that start the program under test.  Behind a launcher
// they try again a start that the launcher itself failed (see
// retry-failed-start), unless retried is false.
std::string program_command(bool retried = true);

// A shell script that starts n runs of kiv at once, each with its standard
// error in err.I, and ends with status 1 if any of them failed.
std::string at_once(int n);

// Polls done() until it holds, for a minute at most; false if it never did.
bool eventually(const std::function<bool()> &done);

struct Outcome {
	int status; // exit status, or 128 + the signal that ended it
	std::string out;
	std::string err;
};

// Waits for a process started by spawn(), and returns its exit status, or
// 128 + the signal that ended it.
int wait_for(pid_t pid);

// Waits for a process started by spawn() and returns its wait status as
// the system gives it, which tells a death by signal from an exit.
int wait_status(pid_t pid);

// Waits a minute at most for a process started by spawn() to end, and
// returns what wait_for() would; kills it and returns -1 if it does not.
int wait_a_while(pid_t pid);

// wait_a_while(), returning the wait status as wait_status() does.
int wait_status_a_while(pid_t pid);

// Whether a wait status is that of a death by signal, not of an exit with
// 128 + signal.
bool killed_by(int status, int signal);

// A run of kiv in the background whose standard output is a pipe that is
// not read until finish(): once the pipe is full the run stands still in
// the middle of its records, holding the result file's lock.
struct Held {
	pid_t pid;
	int out; // the read end of the pipe
};

// True once a held run's pipe is full, so that its next write to standard
// output waits for a reader.
bool stalled(const Held &held);

// The environment every run has, and nothing of the caller's but what wine,
// coverage and the sanitizers need: a standard PATH, HOME the folder root
// of the run's Folder, TMPDIR root/tmp, and the C locale in UTF-8.
std::vector<std::string> run_environment(const std::filesystem::path &root);

// A fresh temporary folder, removed with everything in it at the end: a
// folder for kiv to run in, beside its own temporary folder, tmp.
class Folder
{
      public:
	Folder();
	~Folder();
	Folder(const Folder &) = delete;
	Folder &operator=(const Folder &) = delete;

	// The folder kiv runs in.
	std::filesystem::path dir() const;
	// Where run() keeps standard output and standard error; a script
	// run in dir() finds them as ../out and ../err.
	std::filesystem::path out_path() const;
	std::filesystem::path err_path() const;
	void write(const std::string &name, const std::string &content) const;
	// The content of a file in dir(), or nothing when there is no such
	// file.
	std::optional<std::string> read(const std::string &name) const;
	// Runs kiv in dir(), ending it if it hangs.  before is a shell script
	// run in dir() first; redirect is added to the command that starts
	// kiv, as in ">/dev/full".  Jobs that before leaves in the background
	// are waited for.
	Outcome run(const std::string &redirect = "",
		    const std::string &before = "") const;
	// run(), with command in place of the words that start kiv.
	Outcome run_command(const std::string &command,
			    const std::string &redirect = "",
			    const std::string &before = "") const;
	// The words that start kiv as a user whom permissions bind: as
	// root, a copy of it run as nobody, with the folder opened to that
	// user; "" when that cannot be done.
	std::string bound_user_command() const;
	// Runs a shell script in dir() and returns its exit status.
	int shell(const std::string &script) const;
	// Starts a shell script in dir() without waiting for it.  A script
	// that ends by exec'ing kiv makes the process kiv's own.  in_child
	// runs in the new process first, as for a signal mask it hands on.
	pid_t spawn(const std::string &script,
		    const std::function<void()> &in_child = {}) const;
	// Starts kiv in dir() with its standard output a pipe, as Held says,
	// and its standard error in err_path(); before is a shell script run
	// in dir() first, and command, when given, the words that start kiv.
	Held hold(const std::string &before = "",
		  const std::string &command = "",
		  const std::function<void()> &in_child = {}) const;
	// Reads what a held run writes until it ends, and returns its exit
	// status, or 128 + the signal that ended it.
	int finish(Held &held) const;
	// hold(), once the run stands still and so holds the result file's
	// lock; false if it ended first, as a failed start under wine does.
	bool hold_lock(Held &held, const std::string &before = "",
		       const std::string &command = "",
		       const std::function<void()> &in_child = {}) const;
	// Starts kiv in dir() as spawn() does, its standard output in
	// out_path() and its standard error in err_path(), and true once it
	// says it waits for the result file's lock.  A start that the
	// launcher failed is tried again.
	bool wait_in_turn(pid_t &waiter, const std::string &before = "",
			  const std::string &command = "") const;

      private:
	std::filesystem::path root;
};
