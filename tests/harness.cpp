#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

// A variable that is set but empty counts as set and gives "", not the default.
static std::string setting(const char *name, const char *otherwise)
{
	const char *value = std::getenv(name);
	return value != nullptr ? value : otherwise;
}

// These are made with this file's other statics, in no fixed order against another file's. Code
// that reads them, such as launched() or program_command(), cannot be relied on in another file's
// static initialisers.
static const std::string program = setting("KIV_PROGRAM", KIV_PROGRAM);
static const std::string launcher = setting("KIV_LAUNCHER", "");
static const bool crlf = setting("KIV_CRLF", "0") == "1";

// Nothing is special to sh within single quotes but the quote itself, which closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty string becomes '',
// still one argument.
std::string shell_quote(const std::string &s)
{
	std::string quoted = "'";
	for (char ch : s)
		quoted +=
		    ch == '\'' ? std::string("'\\''") : std::string(1, ch);
	return quoted + "'";
}

// A file that cannot be opened gives "", the same as an empty one; Folder::read() looks for the
// name first to tell a missing file apart. Binary mode keeps each \r for the comparison.
static std::string slurp(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream content;
	content << in.rdbuf();
	return content.str();
}

// Gives a death by signal the number a shell would: SIGKILL, 9, becomes 137.
static int decoded(int wait_status)
{
	if (WIFEXITED(wait_status))
		return WEXITSTATUS(wait_status);
	return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

std::string message(const std::string &where, const std::string &reason)
{
	return "kiv: " + (where.empty() ? "" : where + ": ") + reason + "\n";
}

std::string refusal(int line, const std::string &reason)
{
	return message("kiv_dane.txt:" + std::to_string(line), reason);
}

// The count includes itself, so count 3 asks for 2 values, and only count 2 asks for a single
// "value".
std::string more_follows(int line, int count)
{
	return refusal(line, "note: count " + std::to_string(count) +
				 " asks for " + std::to_string(count - 1) +
				 (count == 2 ? " value" : " values") +
				 " (one fewer); more follows");
}

#if defined(__SANITIZE_ADDRESS__)
const bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Tested in an #if of its own: a preprocessor without __has_feature could not parse this call even
// behind a defined() check on the same line.
const bool sanitized = true;
#else
const bool sanitized = false;
#endif
#else
const bool sanitized = false;
#endif

bool starts_with(const std::string &s, const std::string &prefix)
{
	return s.rfind(prefix, 0) == 0;
}

std::vector<std::string> alternating_lines(int n, const std::string &first,
					   const std::string &second)
{
	std::vector<std::string> lines;
	for (int i = 0; i < n; ++i)
		lines.push_back((i % 2 == 0 ? first : second) + "\n");
	return lines;
}

// Gives the whole lines that a file already holding from bytes can take within limit; reaching the
// limit exactly still fits. With from 10, limit 24 and lines of 6 bytes, the sizes go 16, 22, 28,
// so two lines fit and all_fit is false. It stops at the first line too long, even if a later one
// is shorter.
std::string lines_that_fit(const std::vector<std::string> &lines,
			   std::size_t from, std::size_t limit, bool &all_fit)
{
	std::string fit;
	all_fit = true;
	for (const std::string &line : lines) {
		if (from + fit.size() + line.size() > limit) {
			all_fit = false;
			break;
		}
		fit += line;
	}
	return fit;
}

bool alternates(const std::string &content, const std::string &one,
		const std::string &other)
{
	if (content.empty() || content.back() != '\n')
		return false;
	const std::vector<std::string> lines = lines_of(content);
	const bool one_first = lines[0] == one;
	for (std::size_t i = 0; i < lines.size(); ++i)
		if (lines[i] != ((i % 2 == 0) == one_first ? one : other))
			return false;
	return true;
}

// Sets the limit, in bytes, on the shell that runs this line; what the shell starts afterwards
// inherits it.
std::string file_size_limit(std::size_t limit)
{
	return "prlimit --pid $$ --fsize=" + std::to_string(limit);
}

// text in UTF-8 as UTF-16 with its byte-order mark, as Notepad's "Unicode"
// and PowerShell 5's > save it.
std::string utf16(const std::string &text, bool little)
{
	std::u32string codes;
	for (std::size_t i = 0; i < text.size();) {
		const auto byte = static_cast<unsigned char>(text[i]);
		const int more = byte < 0x80   ? 0
				 : byte < 0xE0 ? 1
				 : byte < 0xF0 ? 2
					       : 3;
		// The lead byte keeps its low bits and each following byte adds six: C4 85 gives 4, then 4
		// << 6 | 5, which is 0x105. The text must be valid UTF-8, as the following bytes are not
		// checked.
		char32_t code = more == 0 ? byte : byte & (0x3F >> more);
		for (int k = 1; k <= more; ++k)
			code = code << 6 | (text[i + k] & 0x3F);
		codes += code;
		i += 1 + more;
	}
	std::string out;
	const auto put = [&](char32_t unit) {
		const char low = static_cast<char>(unit & 0xFF);
		const char high = static_cast<char>(unit >> 8);
		out += little ? std::string{low, high} : std::string{high, low};
	};
	// The mark goes through put() like any unit, so it comes out in the chosen byte order: FF FE
	// if little, FE FF if not.
	put(0xFEFF);
	for (char32_t code : codes) {
		if (code < 0x10000) {
			put(code);
		} else {
			// Beyond 16 bits a code takes two units of ten bits each: 0x1F600 less 0x10000 is
			// 0xF600, which gives D83D and DE00.
			put(0xD800 + ((code - 0x10000) >> 10));
			put(0xDC00 + ((code - 0x10000) & 0x3FF));
		}
	}
	return out;
}

bool can_fail_calls()
{
	return !launched() && !sanitized;
}

// Gives a prefix for a command, with its trailing space. Where calls cannot be made to fail it is
// "", and the command then runs undisturbed, so a test that depends on the failure must ask
// can_fail_calls() first.
std::string failing(const std::string &spec, const std::string &log)
{
	if (!can_fail_calls())
		return "";
	// Beside what is preloaded already, as for coverage.
	const std::string preloaded = setting("LD_PRELOAD", "");
	return "env LD_PRELOAD=" +
	       shell_quote(KIV_FAIL_CALLS +
			   (preloaded.empty() ? "" : ":" + preloaded)) +
	       " KIV_FAIL=" + shell_quote(spec) +
	       (log.empty() ? "" : " KIV_FAIL_LOG=" + shell_quote(log)) + " ";
}

std::string without_locks()
{
	return failing("lock:1+:EOPNOTSUPP");
}

std::string holding_the_lock(const std::string &file)
{
	return shell_quote(KIV_LOCK_HOLDER) + " " + shell_quote(file);
}

void PrintTo(const Scenario &s, std::ostream *os)
{
	*os << s.name;
}

std::string scenario_name(const testing::TestParamInfo<Scenario> &info)
{
	return info.param.name;
}

// Runs the scenario and checks all it leaves.
TEST_P(Scenarios, LeaveWhatTheySay)
{
	const Scenario &s = GetParam();
	if (s.posix && launched())
		GTEST_SKIP() << "needs POSIX descriptors or FIFOs";
	Folder folder;
	folder.write("kiv_dane.txt", s.input);
	const Outcome run = folder.run(s.redirect, s.before);
	EXPECT_EQ(run.status, s.status);
	EXPECT_EQ(run.err, text(s.err));
	// No expected output means the output is not checked, while no expected result means that the
	// file must not exist.
	if (s.out) {
		EXPECT_EQ(run.out, text(*s.out));
	}
	EXPECT_EQ(folder.read(s.result_name),
		  s.result ? std::optional<std::string>(text(*s.result))
			   : std::nullopt);
}

// Two handshakes order the steps. The script waits for the file held, so what follows starts only
// once the lock holder's command runs; that command waits until said_in mentions waiting, then
// runs then. It tries 3000 times, some 30 seconds, and goes on regardless. As then stands within
// single quotes, it must contain none itself.
std::string holding_until_waiting(const std::string &then,
				  const std::string &said_in)
{
	return holding_the_lock("kiv_odp.txt") +
	       " sh -c 'touch held; for i in $(seq 3000); "
	       "do grep -q waiting " +
	       said_in +
	       " 2>/dev/null && break; sleep 0.01; "
	       "done; " +
	       then +
	       "' &\n"
	       "until test -e held; do sleep 0.01; done";
}

// The input's time is set back first, so that a change gives it a new one
// however coarse the file system's clock.  (A constant, not a string: the
// tables that call on it are made before this file's strings.)
static const char an_old_time[] = "touch -d @1000000000 ";

std::string change_while_waiting(const std::string &changed, bool same_time,
				 const std::string &said_in)
{
	return std::string("touch kiv_odp.txt\n") + an_old_time +
	       "kiv_dane.txt\n" +
	       holding_until_waiting(
		   "printf \"" + changed + "\" >kiv_dane.txt" +
		       (same_time
			    ? "; " + std::string(an_old_time) + "kiv_dane.txt"
			    : ""),
		   said_in);
}

// Here another file with the same old time is moved over the input: the name leads to new content,
// while a descriptor opened earlier still reads the old file.
std::string replace_while_waiting(const std::string &content)
{
	return std::string("touch kiv_odp.txt\n") + an_old_time +
	       "kiv_dane.txt\n" +
	       holding_until_waiting("printf \"" + content + "\" >new; " +
				     an_old_time + "new; mv new kiv_dane.txt");
}

// Three octal digits for every byte, so that a digit after it is not taken into the escape: 0xC4
// is 196, or 3, 0 and 4, giving \304.
std::string printf_escaped(const std::string &bytes)
{
	std::string escaped;
	for (char ch : bytes) {
		const auto byte = static_cast<unsigned char>(ch);
		const char octal[] = {'\\',
				      static_cast<char>('0' + (byte >> 6)),
				      static_cast<char>('0' + (byte >> 3 & 7)),
				      static_cast<char>('0' + (byte & 7))};
		escaped += std::string(octal, 4);
	}
	return escaped;
}

std::string under_wine(const std::string &program, const std::string &args)
{
	return shell_quote(KIV_TESTS_DIR "/retry-failed-start") + " wine " +
	       shell_quote(program) + (args.empty() ? "" : " " + args);
}

// Left for the shell to expand when the command runs; the outer double quotes keep a path with
// spaces one argument.
std::string windows_program_path()
{
	return "\"$(winepath -w " + shell_quote(program) + ")\"";
}

// Reports a failure instead of throwing, since an exception leaving a destructor would end the
// whole test program.
Undo::~Undo()
{
	if (std::system(command.c_str()) != 0)
		ADD_FAILURE() << "cannot " << command;
}

bool launched()
{
	return !launcher.empty();
}

std::string text(const std::string &s)
{
	if (!crlf)
		return s;
	std::string converted;
	for (char ch : s)
		converted +=
		    ch == '\n' ? std::string("\r\n") : std::string(1, ch);
	return converted;
}

// Drops a \r before the line end, so both kinds of line end give the same lines. A last line
// without a newline still counts, and an empty string has no lines.
std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> lines;
	std::istringstream in(s);
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line);
	}
	return lines;
}

std::string repeat(const std::string &s, int n)
{
	std::string repeated;
	for (int i = 0; i < n; ++i)
		repeated += s;
	return repeated;
}

std::string shortened(const std::string &name)
{
	return name.substr(0, 78) + "..." + name.substr(name.size() - 78);
}

// The count written first includes itself: n of 2 gives 3 and then two values.
std::string alternating(int n, const std::string &first,
			const std::string &second)
{
	std::string input = std::to_string(n + 1) + "\n";
	for (int i = 0; i < n; ++i)
		input += (i % 2 == 0 ? first : second) + "\n";
	return input;
}

std::string program_path()
{
	return program;
}

// The program named at build time, whatever KIV_PROGRAM in the environment or the launcher says.
std::string native_command()
{
	return shell_quote(KIV_PROGRAM);
}

// The launcher is not quoted, so it may be a command with arguments. hold() and wait_in_turn() ask
// for no retry wrapper, as they exec the command under the pid they keep.
std::string program_command(bool retried)
{
	if (!launched())
		return shell_quote(program);
	return (retried ? shell_quote(KIV_TESTS_DIR "/retry-failed-start") + " "
			: "") +
	       launcher + " " + shell_quote(program);
}

// A plain wait succeeds whatever became of the jobs, so each one that fails adds its number to the
// file failed, whose absence is the script's success. Each run has its own err file.
std::string at_once(int n)
{
	std::string script;
	for (int i = 0; i < n; ++i)
		script += "{ " + program_command() + " >/dev/null 2>err." +
			  std::to_string(i) + " || echo " + std::to_string(i) +
			  " >>failed; } &\n";
	return script + "wait; test ! -e failed";
}

// Once done() is true it is not called again, so it may do what works only once, such as reaping a
// process with waitpid().
bool eventually(const std::function<bool()> &done)
{
	const auto give_up =
	    std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (!done()) {
		if (std::chrono::steady_clock::now() > give_up)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
	}
	return true;
}

// Under /tmp whatever the caller's TMPDIR says, so that it changes nothing.
Folder::Folder()
{
	std::string pattern = "/tmp/kiv-XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
		throw std::runtime_error("cannot make a temporary folder");
	root = pattern;
	// The program runs in work; its captured output and its TMPDIR lie beside it, and do not mix
	// with the files it leaves there.
	fs::create_directory(dir());
	fs::create_directory(root / "tmp");
}

Folder::~Folder()
{
	// A test may have taken away the folder's permissions, which would keep its files from being
	// removed. Errors are dropped, as a destructor must not throw.
	std::error_code ignored;
	fs::permissions(dir(), fs::perms::owner_all, ignored);
	fs::remove_all(root, ignored);
}

fs::path Folder::dir() const
{
	return root / "work";
}

fs::path Folder::out_path() const
{
	return root / "out";
}

fs::path Folder::err_path() const
{
	return root / "err";
}

void Folder::write(const std::string &name, const std::string &content) const
{
	std::ofstream(dir() / name, std::ios::binary) << content;
}

// Looks at the name itself, not where a link leads: a dangling link gives "", and only a missing
// name gives nullopt.
std::optional<std::string> Folder::read(const std::string &name) const
{
	if (!fs::exists(fs::symlink_status(dir() / name)))
		return std::nullopt;
	return slurp(dir() / name);
}

Outcome Folder::run(const std::string &redirect,
		    const std::string &before) const
{
	return run_command(program_command(), redirect, before);
}

Outcome Folder::run_command(const std::string &command,
			    const std::string &redirect,
			    const std::string &before) const
{
	// The writer of a FIFO input that kiv never opened, or did not read
	// to its end, would wait for ever: it is ended once the run is done
	// (opening the FIFO here would let it go only if it had begun its own
	// open first).
	Outcome run;
	run.status = shell((before.empty() ? "" : before + "\n") +
			   "timeout -s KILL 120 " + command + " </dev/null >" +
			   shell_quote(out_path().string()) + " 2>" +
			   shell_quote(err_path().string()) + " " + redirect +
			   "\nstatus=$?\n"
			   "test -p kiv_dane.txt && kill $! 2>/dev/null\n"
			   "wait; exit $status");
	run.out = slurp(out_path());
	run.err = slurp(err_path());
	return run;
}

// Root passes over file permissions, so as root the command runs under another user id. That user
// may not reach the program where it was built, hence a copy in the folder, which is opened up
// from the owner-only mode mkdtemp() gives. The result is "" if this cannot be set up, and a test
// must check for that.
std::string Folder::bound_user_command() const
{
	if (geteuid() != 0)
		return program_command();
	const fs::path copy = root / "kiv";
	std::error_code failed;
	fs::copy_file(program, copy, fs::copy_options::overwrite_existing,
		      failed);
	fs::permissions(root,
			fs::perms::owner_all | fs::perms::group_read |
			    fs::perms::group_exec | fs::perms::others_read |
			    fs::perms::others_exec,
			failed);
	fs::permissions(dir(), fs::perms::all, failed);
	const std::string nobody =
	    "setpriv --reuid=65534 --regid=65534 --clear-groups ";
	if (failed || shell(nobody + "true 2>/dev/null") != 0)
		return "";
	return nobody + shell_quote(copy.string());
}

int Folder::shell(const std::string &script) const
{
	return wait_for(spawn(script));
}

// The caller's settings that a run keeps: wine's, where its prefix is and
// how quiet it is; the retry log; and what a coverage build and a
// sanitizer read.
static const char *const kept_settings[] = {
    "WINEPREFIX",   "WINEDEBUG",       "WINEDLLOVERRIDES", "KIV_RETRY_LOG",
    "LD_PRELOAD",   "GCOV_ERROR_FILE", "GCOV_PREFIX",      "GCOV_PREFIX_STRIP",
    "ASAN_OPTIONS", "UBSAN_OPTIONS",   "LSAN_OPTIONS",
};

// This is the whole environment of a run: a caller's variable not named here does not reach it.
std::vector<std::string> run_environment(const std::filesystem::path &root)
{
	std::vector<std::string> environment = {
	    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
	    "HOME=" + root.string(), "TMPDIR=" + (root / "tmp").string(),
	    "LC_ALL=C.UTF-8"};
	// glibc fills what malloc() gives with blanks: a byte read before it
	// is written is never a NUL that happens to end a scan.  Not behind a
	// launcher: kiv.exe's memory is not glibc's, and wine slows with it.
	if (!launched())
		environment.push_back("MALLOC_PERTURB_=223");
	for (const char *name : kept_settings)
		if (const char *value = std::getenv(name))
			environment.push_back(std::string(name) + "=" + value);
	return environment;
}

// A signal the caller ignores or blocks stays so across exec (nohup, a
// background job of a script): a run starts with every signal as a
// terminal's shell would give it, each test's own setting after that.
static void reset_signals()
{
	for (int signal = 1; signal < NSIG; ++signal)
		std::signal(signal, SIG_DFL);
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The strings are built before fork(), leaving the child little to do before it execs. in_child
// comes after reset_signals(), or its own signal settings would be undone. The caller must wait
// for the pid.
pid_t Folder::spawn(const std::string &script,
		    const std::function<void()> &in_child) const
{
	const std::string command =
	    "cd " + shell_quote(dir().string()) + " || exit 127\n" + script;
	const std::vector<std::string> environment = run_environment(root);
	std::vector<char *> envp;
	for (const std::string &setting : environment)
		envp.push_back(const_cast<char *>(setting.c_str()));
	envp.push_back(nullptr);
	const pid_t pid = fork();
	if (pid < 0)
		throw std::runtime_error("cannot fork");
	if (pid == 0) {
		reset_signals();
		if (in_child)
			in_child();
		execle("/bin/sh", "sh", "-c", command.c_str(), nullptr,
		       envp.data());
		// _exit() rather than exit(): the child must not run the test program's exit handlers or
		// write out its copied buffers.
		_exit(127);
	}
	return pid;
}

int wait_status(pid_t pid)
{
	int status;
	while (waitpid(pid, &status, 0) != pid)
		if (errno != EINTR)
			throw std::runtime_error("cannot wait for a process");
	return status;
}

int wait_for(pid_t pid)
{
	return decoded(wait_status(pid));
}

// Gives the raw status, or -1 after giving up; the process is then killed and also reaped, so none
// is left behind.
int wait_status_a_while(pid_t pid)
{
	int status = 0;
	if (eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
		return status;
	kill(pid, SIGKILL);
	wait_for(pid);
	return -1;
}

int wait_a_while(pid_t pid)
{
	const int status = wait_status_a_while(pid);
	return status == -1 ? -1 : decoded(status);
}

// Takes a raw status, not a decoded one. A shell that exits with 137 because its child was killed
// does not count as killed itself.
bool killed_by(int status, int signal)
{
	return status != -1 && WIFSIGNALED(status) &&
	       WTERMSIG(status) == signal;
}

bool stalled(const Held &held)
{
	// Where the system holds the process: in a write to a pipe, which can
	// only be this one once it has filled.
	const std::string wchan =
	    slurp("/proc/" + std::to_string(held.pid) + "/wchan");
	// Only asks how much is queued and reads none of it, since reading would make room and let the
	// process go on.
	int queued = 0;
	return wchan.find("pipe_write") != std::string::npos &&
	       ioctl(held.out, FIONREAD, &queued) == 0 && queued > 0;
}

// Nobody reads the pipe, so a program that writes enough stops in the middle of its work. exec
// makes the pid the program's own rather than the shell's. The caller owns the pid and the read
// end, and finish() settles both.
Held Folder::hold(const std::string &before, const std::string &kiv,
		  const std::function<void()> &in_child) const
{
	int pipe_ends[2];
	if (pipe(pipe_ends) != 0)
		throw std::runtime_error("cannot make a pipe");
	const pid_t pid = spawn(
	    before + "\nexec " + (kiv.empty() ? program_command(false) : kiv) +
		" </dev/null 2>" + shell_quote(err_path().string()),
	    [&] {
		    if (in_child)
			    in_child();
		    dup2(pipe_ends[1], 1);
		    close(pipe_ends[0]);
		    close(pipe_ends[1]);
	    });
	// With this copy open, the read in finish() would never come to an end of file.
	close(pipe_ends[1]);
	return {pid, pipe_ends[0]};
}

int Folder::finish(Held &held) const
{
	char chunk[1 << 16];
	// Drained before waiting: a process blocked on the full pipe would otherwise never end.
	while (::read(held.out, chunk, sizeof chunk) > 0) {
	}
	close(held.out);
	return wait_for(held.pid);
}

// Tries up to five times to get a process stopped at its full pipe, since one may exit before it
// gets there. On success it is still running and held is the caller's to finish; on failure held
// names nothing usable.
bool Folder::hold_lock(Held &held, const std::string &before,
		       const std::string &kiv,
		       const std::function<void()> &in_child) const
{
	for (int tries = 0; tries < 5; ++tries) {
		held = hold(before, kiv, in_child);
		int status = -1;
		eventually([&] {
			return stalled(held) ||
			       waitpid(held.pid, &status, WNOHANG) == held.pid;
		});
		if (status == -1 && stalled(held))
			return true;
		close(held.out);
		// A status other than -1 means the poll has already reaped it, and its pid may by now
		// belong to another process.
		if (status == -1) {
			kill(held.pid, SIGKILL);
			wait_for(held.pid);
		}
	}
	return false;
}

// Succeeds once a run has written exactly the waiting notice, with either line end, and is still
// alive; the caller then waits for it.
bool Folder::wait_in_turn(pid_t &waiter, const std::string &before,
			  const std::string &kiv) const
{
	for (int tries = 0; tries < 5; ++tries) {
		waiter = spawn(before + "\nexec " +
			       (kiv.empty() ? program_command(false) : kiv) +
			       " </dev/null >../out 2>../err");
		int status = -1;
		const bool waits = eventually([&] {
			if (waitpid(waiter, &status, WNOHANG) == waiter)
				return true;
			const auto err = read("../err").value_or("");
			return err == waiting_notice ||
			       err == text(waiting_notice);
		});
		if (waits && status == -1)
			return true;
		// Only an exit with 1 that wrote nothing at all is taken for a failed start and tried
		// again; any other end is the program's own answer.
		if (status != -1 &&
		    !(WIFEXITED(status) && WEXITSTATUS(status) == 1 &&
		      read("../err") == "" && read("../out") == ""))
			return false; // not a failed start
	}
	return false;
}
