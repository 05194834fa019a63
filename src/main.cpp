// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run, no further than the
// check read, one block at a time whatever its size.  The result file is
// opened once and locked, so that runs sharing it take turns; every line
// goes to it in one counted write, and a line the system took only part of
// is taken back.
//
// The sections follow the story main tells: reporting, the input, the
// check, the result file, the walk, the console, and the run itself.  Each
// begins with the state that only its own functions touch.

#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <string_view>

// Reporting ----------------------------------------------------------------

static void say(const char *file, const std::string &reason)
{
	const std::string message =
	    "kiv: " + std::string(file) + ": " + reason + "\n";
	std::fwrite(message.data(), 1, message.size(), stderr);
	std::fflush(stderr); // which Windows buffers when it is a file
}

// Ends the run at once, past every buffer and destructor, so that nothing
// is written after a failure is reported.
[[noreturn]] static void fail(const char *file, std::uint64_t line,
			      const std::string &reason)
{
	say((file + (line > 0 ? ":" + std::to_string(line) : "")).c_str(),
	    reason);
	std::_Exit(1);
}

// Through C's standard error with no string built: there is no memory for
// one.
[[noreturn]] static void out_of_memory()
{
	std::fputs("kiv: out of memory\n", stderr);
	std::_Exit(1);
}

// Fails with the system's reason, which is in errno.
[[noreturn]] static void fail_system(const char *file,
				     const std::string &what = "")
{
	const int error = errno;
	if (error == ENOMEM)
		out_of_memory();
	fail(file, 0,
	     what + (error != 0 ? std::strerror(error) : "input/output error"));
}

// Text, as both outputs write it ----------------------------------------

// Writes v in decimal at p, which has room for any 32-bit value, and returns
// the end of what it wrote.
static char *put_decimal(char *p, std::int32_t v)
{
	return std::to_chars(p, p + 11, v).ptr;
}

static char *put_text(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), text.size());
	return p + text.size();
}

// put_value() copies this much whatever the length of the text, one move
// where a copy of the length alone would be a call: so the text and the
// place it goes to must both have this much room, more than any value's
// eleven bytes.
static const std::size_t value_room = 16;

// put_text(p, text), for the decimal text of a value.
static char *put_value(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), value_room);
	return p + text.size();
}

// put_text(p, line_end), without a call for a byte or two.
static char *put_line_end(char *p)
{
	for (char ch : line_end)
		*p++ = ch;
	return p;
}

// The input ----------------------------------------------------------------

static std::fstream start;
static const char input_name[] = "kiv_dane.txt";

// block holds the input's bytes from block_offset on, and a NUL after them
// that stops a scan at its end; block_pos is the next to read.  Nothing is
// read past read_limit.
static char block[(1 << 16) + value_room];
static std::size_t block_pos, block_len;
static std::uint64_t block_offset;
static std::uint64_t read_limit = std::numeric_limits<std::uint64_t>::max();

// An input that cannot be read twice, such as a pipe, is copied as it is
// read the first time, into a file that is read the second time.  The copy
// goes to the system block by block, so a full disk shows while the input
// is still being checked.
static bool seekable;
static std::FILE *copy;
static int copy_error; // why the copy could not be kept, or 0
static bool reading_copy;

// Where the value read last begins and its text, and a digest of every
// value read since the input was started.
static std::uint64_t token_offset;
static std::string_view value_text;
static std::uint64_t values_digest;

static std::size_t read_bytes(char *p, std::size_t n)
{
	if (reading_copy) {
		const std::size_t got = std::fread(p, 1, n, copy);
		if (std::ferror(copy))
			fail_system(input_name, "reading its copy: ");
		return got;
	}
	errno = 0;
	start.read(p, static_cast<std::streamsize>(n));
	if (start.bad())
		fail_system(input_name);
	return static_cast<std::size_t>(start.gcount());
}

static bool fill_block()
{
	block_offset += block_len;
	const std::uint64_t left = read_limit - block_offset;
	const std::size_t room = sizeof block - value_room;
	block_len = read_bytes(
	    block, left < room ? static_cast<std::size_t>(left) : room);
	block[block_len] = '\0';
	block_pos = 0;
	if (!seekable && !reading_copy && copy_error == 0 &&
	    std::fwrite(block, 1, block_len, copy) != block_len)
		copy_error = errno != 0 ? errno : EIO;
	return block_len > 0;
}

// Puts the input at its first byte, past the byte-order mark that Windows
// editors put at the start of a UTF-8 file.
static void begin_input()
{
	block_offset = 0;
	block_len = 0;
	values_digest = 0;
	if (fill_block() && block_len >= 3 &&
	    std::memcmp(block, "\xEF\xBB\xBF", 3) == 0)
		block_pos = 3;
}

// Binary mode keeps the second reading byte for byte the first on Windows
// too; a CR is white space like any other.
static void open_input()
{
	errno = 0;
	start.open(input_name, std::ios::in | std::ios::binary);
	if (!start.is_open())
		fail_system(input_name);
	seekable = start.tellg() >= 0;
	if (!seekable) {
		start.clear();
		errno = 0;
		copy = std::tmpfile();
		if (copy == nullptr)
			copy_error = errno != 0 ? errno : EIO;
		else
			std::setvbuf(copy, nullptr, _IONBF, 0);
	}
	begin_input();
}

// Starts the input again from its first byte, reading no further than
// limit.
static void rewind_input(std::uint64_t limit)
{
	if (!seekable) {
		if (std::fseek(copy, 0, SEEK_SET) != 0)
			fail_system(input_name, "reading its copy: ");
		reading_copy = true;
	} else {
		start.clear();
		errno = 0;
		if (!start.seekg(0))
			fail_system(input_name);
	}
	read_limit = limit;
	begin_input();
}

// The next byte of the input, or -1 at its end.
static int next_byte()
{
	if (block_pos == block_len && !fill_block())
		return -1;
	return static_cast<unsigned char>(block[block_pos++]);
}

static std::uint64_t input_offset()
{
	return block_offset + block_pos;
}

static bool is_space(int ch)
{
	return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

static bool is_digit(int ch)
{
	return ch >= '0' && ch <= '9';
}

// Called when p has come to the end of the block: true when another block
// has been read, at whose start p then is.  At the end of the input p is at
// the start of an empty block.
static bool next_block(const char *&p)
{
	const bool more = fill_block();
	p = block;
	return more;
}

// What read_value() found.
enum token { a_value, no_token, not_whole, out_of_range };

// Reads the next token into v: an optional sign and decimal digits, within
// 32 bits, ended by white space or the end of the input.  The scans run on
// a pointer of their own, the hottest loops of a run.
static inline token read_value(std::int32_t &v)
{
	const char *p = block + block_pos;
	do
		while (is_space(*p))
			++p;
	while (p == block + block_len && next_block(p));
	if (p == block + block_len) {
		block_pos = block_len;
		return no_token;
	}

	const char *const begin = p;
	token_offset = block_offset + static_cast<std::size_t>(p - block);
	const bool negative = *p == '-';
	const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
	if ((*p == '-' || *p == '+') && ++p == block + block_len)
		next_block(p);
	const bool digits = is_digit(*p);
	// Past the limit the magnitude goes no further, however many digits
	// follow.
	const std::uint64_t past_limit = limit + 1;
	std::uint64_t magnitude = 0;
	do
		for (unsigned digit;
		     (digit = static_cast<unsigned char>(*p) - 48u) <= 9; ++p)
			magnitude =
			    std::min(magnitude * 10 + digit, past_limit);
	while (p == block + block_len && next_block(p));
	block_pos = static_cast<std::size_t>(p - block);
	if (!digits || (p != block + block_len && !is_space(*p)))
		return not_whole;
	if (magnitude > limit)
		return out_of_range;

	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
	value_text =
	    std::string_view(begin, static_cast<std::size_t>(p - begin));
	values_digest =
	    (values_digest ^ static_cast<std::uint32_t>(v)) * 1099511628211u;
	return a_value;
}

// The text of the value read last, as the outputs write it, while it is
// still in the block at hand; empty when it is not plain decimal (+7, 007).
static std::string_view plain_value_text()
{
	if (token_offset < block_offset) // its start is gone with its block
		return {};
	const bool plain =
	    value_text[0] != '+' && value_text[value_text[0] == '-'] != '0';
	return plain ? value_text : std::string_view();
}

// Where the token read last begins.
static std::uint64_t token_start()
{
	return token_offset;
}

// A digest of the values read since the input was started.
static std::uint64_t values_read()
{
	return values_digest;
}

// Where the next byte other than white space lies, or -1 when there is none
// or looking for it would read a pipe further than the run will.
static std::int64_t offset_of_more()
{
	if (!seekable)
		return -1;
	int ch = next_byte();
	while (is_space(ch))
		ch = next_byte();
	return ch < 0 ? -1 : static_cast<std::int64_t>(input_offset() - 1);
}

// Fails when the copy of a pipe could not be kept: the run reads the copy.
static void fail_unless_copy_kept()
{
	if (copy_error != 0) {
		errno = copy_error;
		fail_system(input_name, "keeping a copy: ");
	}
}

// Puts the input back at offset, having read it again from the start to
// count the lines before it (a line ends at LF, CR LF or a lone CR), and
// sets line to the number of the line it is on.  A pipe whose copy could not
// be kept is not read again: line is then 0, and false when offset has
// left the block at hand.
static bool back_to(std::uint64_t offset, std::uint64_t &line)
{
	line = 0;
	if (!seekable && copy_error == 0)
		fill_block(); // so that the copy holds all of a token there
	if (!seekable && copy_error != 0) {
		if (offset < block_offset || offset >= block_offset + block_len)
			return false;
		block_pos = static_cast<std::size_t>(offset - block_offset);
		return true;
	}
	rewind_input(std::numeric_limits<std::uint64_t>::max());
	line = 1;
	int ch = next_byte();
	while (ch >= 0 && input_offset() <= offset) {
		const int following = next_byte();
		if (ch == '\n' || (ch == '\r' && following != '\n'))
			++line;
		ch = following;
	}
	if (ch >= 0)
		--block_pos; // ch is the byte at offset, to be read again
	return true;
}

// Appends ch to a message so that no input can garble it: bytes outside
// printable ASCII are escaped.
static void append_shown(std::string &shown, int ch)
{
	static const char hex[] = "0123456789abcdef";
	if (ch == '"' || ch == '\\') {
		shown += '\\';
		shown += static_cast<char>(ch);
	} else if (ch >= ' ' && ch <= '~') {
		shown += static_cast<char>(ch);
	} else {
		shown += "\\x";
		shown += hex[ch >> 4];
		shown += hex[ch & 15];
	}
}

// The token that starts at the next byte, quoted, and cut short when long.
static std::string quoted_token()
{
	const std::size_t most_shown = 32;
	std::string quoted = "\"";
	int ch = next_byte();
	for (std::size_t shown = 0;
	     ch >= 0 && !is_space(ch) && shown < most_shown; ++shown) {
		append_shown(quoted, ch);
		ch = next_byte();
	}
	return quoted + (ch >= 0 && !is_space(ch) ? "\"..." : "\"");
}

// The check -----------------------------------------------------------------

// How far the check read and the digest of the values it read: the run
// must read the same again.  And where more follows the counted values, or
// -1.
static std::uint64_t checked_length, checked_digest;
static std::int64_t more_at = -1;

// Refuses the input with reason, naming the line of the byte at offset,
// and quoting the token that starts there when quote is set.
[[noreturn]] static void refuse(std::uint64_t offset, std::string reason,
				bool quote)
{
	std::uint64_t line;
	if (back_to(offset, line) && quote)
		reason += " " + quoted_token();
	fail(input_name, line, reason);
}

// What is missing is missing at the input's end, on the line of its last
// byte.
static std::uint64_t last_byte_offset()
{
	return input_offset() > 0 ? input_offset() - 1 : 0;
}

// Refuses the token read last, which read_value() found not to be a value.
[[noreturn]] static void refuse_token(token found)
{
	refuse(token_start(),
	       found == out_of_range ? "out of range:" : "not a whole number:",
	       true);
}

[[noreturn]] static void refuse_count(token found, std::int32_t count)
{
	if (found == no_token)
		refuse(last_byte_offset(), "no count", false);
	if (found != a_value)
		refuse_token(found);
	refuse(token_start(), "count " + std::to_string(count) + " is below 1",
	       false);
}

// Refuses starting value ii of the count - 1, which was read as found and
// is not a value, or is 0.
[[noreturn]] static void refuse_value(token found, std::int32_t count,
				      std::int32_t ii)
{
	if (found == no_token)
		refuse(
		    last_byte_offset(),
		    "expected " + std::to_string(count - 1) +
			(count == 2 ? " starting value" : " starting values") +
			", found " + std::to_string(ii - 1),
		    false);
	if (found != a_value)
		refuse_token(found);
	refuse(token_start(), "starting value 0 never reaches 1 or 4", false);
}

// Reads the count and the starting values as the run will, and refuses the
// input at its first fault.
static void check_input()
{
	std::int32_t count = 0;
	token found = read_value(count);
	if (found != a_value || count < 1)
		refuse_count(found, count);
	for (std::int32_t ii = 1; ii != count; ++ii) {
		std::int32_t value = 0;
		found = read_value(value);
		if (found != a_value || value == 0)
			refuse_value(found, count, ii);
	}

	fail_unless_copy_kept();
	checked_length = input_offset();
	checked_digest = values_read();
	more_at = offset_of_more();
}

// Starts the input again for the run.
static void rewind_to_checked()
{
	rewind_input(checked_length);
}

// Whether the run has read the very values that were checked.
static bool read_as_checked()
{
	return values_read() == checked_digest;
}

// A count that is the number of values, not one more, is the likeliest slip
// in writing an input, and leaves the last value unread: a note says where
// more follows the counted values.
static void note_what_follows(std::int32_t counted)
{
	if (more_at < 0)
		return;
	std::uint64_t line;
	back_to(static_cast<std::uint64_t>(more_at), line);
	say((input_name + (":" + std::to_string(line))).c_str(),
	    "note: more values follow the " + std::to_string(counted) +
		" counted; the first number is one more than the count of "
		"values");
}

// The result file --------------------------------------------------------

static os_handle wynik = no_handle;
static const char result_name[] = "kiv_odp.txt";
static bool result_unended; // the old last line lacks its line end

// Opens the result file and takes its lock, waiting for another run that
// holds it.  The last byte is looked at under the lock, so that an unended
// last line is ended exactly once however many runs start together.
static void open_result()
{
	result_lock lock = open_result_file(result_name, false, wynik);
	if (lock == result_busy) {
		say(result_name, "waiting for another run to finish");
		lock = open_result_file(result_name, true, wynik);
	}
	if (lock == result_failed)
		fail_system(result_name);
	if (lock != result_device) {
		const int last = last_byte(wynik);
		result_unended = last >= 0 && last != '\n';
	}
}

// Appends the result line of b, whose decimal text is b_shown, in one
// write, so that a run stopped at any point leaves only whole lines.  What
// the system took of a line that failed is taken back.
static void append_result(std::string_view b_shown, std::int32_t krrach)
{
	char line[2 + value_room + 3 + 1 + 2];
	char *p = line;
	if (result_unended)
		p = put_line_end(p);
	p = put_value(p, b_shown);
	p = put_text(p, " | ");
	*p++ = static_cast<char>('0' + krrach); // 1 or 4
	p = put_line_end(p);

	const auto len = static_cast<std::size_t>(p - line);
	std::size_t written;
	if (!append(wynik, line, len, written)) {
		const int error = errno;
		const bool whole =
		    written == 0 || take_back(wynik, line, written);
		if (whole && stop_signal() != 0)
			end_by_signal(stop_signal());
		errno = error;
		fail_system(result_name,
			    whole ? "" : "part of a line is left at its end: ");
	}
	result_unended = false;
}

// The walk -----------------------------------------------------------------

static std::int32_t rozkladIsuma(std::int32_t x)
{
	std::int32_t tym = 0;
	while (x != 0) {
		std::int32_t tym2 = x % 10;
		tym += tym2 * tym2;
		x /= 10;
	}
	return tym;
}

// After its first step a walk never leaves 1..730, and from each value
// there it goes on the same way every time: so the walk from each such
// value is worked out once, when first met, and kept.  The longest takes
// 18 lines of at most three digits.
static const std::int32_t most_after_a_step = 730;
static char walk_text[most_after_a_step + 1][18 * (3 + 2)];
static std::uint8_t walk_len[most_after_a_step + 1];
static std::uint8_t walk_own_line_len[most_after_a_step + 1];
static std::int32_t walk_krrach[most_after_a_step + 1];
static std::int32_t walk_last[most_after_a_step + 1];

static char *put_line(char *p, std::int32_t v)
{
	return put_line_end(put_decimal(p, v));
}

// Keeps the walk from a value, as the record loop shows it: the value's own
// line, a line for each step, and an empty line where the terminal value is
// met, one step before the end.
static void learn_walk(std::int32_t from)
{
	char *const text = walk_text[from];
	char *p = put_line(text, from);
	walk_own_line_len[from] = static_cast<std::uint8_t>(p - text);
	std::int32_t a = from;
	bool check = false;
	while (!check) {
		if (a == 1 || a == 4) {
			walk_krrach[from] = a;
			check = true;
			p = put_line_end(p);
		}
		a = rozkladIsuma(a);
		p = put_line(p, a);
	}
	walk_len[from] = static_cast<std::uint8_t>(p - text);
	walk_last[from] = a;
}

// Takes a through its walk and one step past its terminal value, which it
// returns; steps is set to what the console shows of the walk after a's own
// line.
static std::int32_t walk(std::int32_t &a, std::string_view &steps)
{
	const bool kept = a >= 1 && a <= most_after_a_step;
	const std::int32_t from = kept ? a : rozkladIsuma(a);
	if (walk_len[from] == 0)
		learn_walk(from);
	// a's own line is shown already, the first step's is not.
	const std::size_t skip = kept ? walk_own_line_len[from] : 0;
	steps = std::string_view(walk_text[from] + skip, walk_len[from] - skip);
	a = walk_last[from];
	return walk_krrach[from];
}

// The console ---------------------------------------------------------------

// What is shown but not yet written: at most a walk and the next starting
// value.
static char console[sizeof walk_text[0] + value_room + 2];
static std::size_t console_len;
static const char console_name[] = "standard output";

static void console_put(std::string_view bytes)
{
	put_text(console + console_len, bytes);
	console_len += bytes.size();
}

static void console_value_line(std::string_view text)
{
	char *end = put_line_end(put_value(console + console_len, text));
	console_len = static_cast<std::size_t>(end - console);
}

static void console_flush()
{
	if (!write_console(console, console_len)) {
		if (stop_signal() != 0)
			end_by_signal(stop_signal());
		fail_system(console_name);
	}
	console_len = 0;
}

// The command line ----------------------------------------------------------

static const char usage[] =
    "usage: kiv [--help | --version]\n"
    "\n"
    "Reads kiv_dane.txt in the current folder: a count, one more than the\n"
    "number of values, then the values, whole numbers separated by white\n"
    "space.  Shows the walk of each value through the sum of the squares of\n"
    "its digits, down to 1 or 4, on standard output, and appends\n"
    "\"value | 1\" or \"value | 4\" to kiv_odp.txt.  Any other argument is\n"
    "ignored.  The manual is kiv(1).\n";
static const char version[] = "kiv " KIV_VERSION "\n";

// kiv takes no arguments and ignores what it is given, but for the two that
// a newcomer tries first: they are answered before any file is opened.
static void answer_help_or_version(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i) {
		const std::string_view arg = argv[i];
		if (arg != "--help" && arg != "--version")
			continue;
		if (std::fputs(arg == "--help" ? usage : version, stdout) ==
			EOF ||
		    std::fflush(stdout) != 0)
			fail_system(console_name);
		std::exit(0);
	}
}

// The run -------------------------------------------------------------------

static std::int32_t a, b, c, krrach;

// The input read differently the second time, after result lines were
// appended for it: the message must say so, not that it was refused.
[[noreturn]] static void input_changed(std::int32_t lines)
{
	console_flush();
	fail(input_name, 0,
	     "changed while kiv was running; " + std::to_string(lines) +
		 (lines == 1 ? " result line appended"
			     : " result lines appended"));
}

static void stop_if_asked()
{
	if (stop_signal() != 0) {
		console_flush();
		end_by_signal(stop_signal());
	}
}

int main(int argc, char **argv)
{
	answer_help_or_version(argc, argv);
	std::set_new_handler(out_of_memory);
	if (!guard_standard_descriptors())
		fail_system("/dev/null");
	ignore_file_size_signal();

	open_input();
	check_input();
	open_result();
	rewind_to_checked();
	defer_stop_signals();

	if (read_value(c) != a_value)
		input_changed(0);
	for (std::int32_t ii = 1; ii != c; ++ii) {
		if (read_value(a) != a_value || a == 0)
			input_changed(ii - 1);
		b = a;
		char b_text[value_room];
		std::string_view b_shown = plain_value_text();
		if (b_shown.empty())
			b_shown = std::string_view(
			    b_text, static_cast<std::size_t>(
					put_decimal(b_text, b) - b_text));
		console_value_line(b_shown);
		// One write: the last lines of the walk before, then b's.
		console_flush();
		std::string_view steps;
		krrach = walk(a, steps);
		console_put(steps);
		append_result(b_shown, krrach);
		stop_if_asked();
	}
	console_flush();
	if (!read_as_checked())
		input_changed(c - 1);
	stop_if_asked();
	note_what_follows(c - 1);
	return 0;
}
