// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run, no further than the
// check read.  Only one block of it is ever held, whatever its size.  The
// result file is locked while a run appends to it, so runs that share it
// take turns, and a write that fails is cut back to the last whole line.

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
#include <iostream>
#include <limits>
#include <new>
#include <string>

static std::fstream start;
static std::fstream wynik;
static std::int32_t a, b, c, krrach;

static const char input_name[] = "kiv_dane.txt";
static const char result_name[] = "kiv_odp.txt";
static const char console_name[] = "standard output";

static char block[1 << 16];
static std::size_t block_pos, block_len;
static std::uint64_t block_offset; // where block[0] lies in the input
static std::uint64_t token_offset; // where the token read last begins

// The run reads no further than the check did, so that what is added to the
// input meanwhile (its own trace, even, with kiv >> kiv_dane.txt) is never
// read, and it must read the same values.
static std::uint64_t checked_length = std::numeric_limits<std::uint64_t>::max();
static std::uint64_t digest, checked_digest; // of the values read

// An input that cannot be read twice, such as a pipe, is copied here as the
// check reads it, and read again from here.
static std::FILE *copy;
static bool reading_copy;

// Result lines are being appended: a fault in the input now means it
// changed after the check.
static bool running;
static std::uint64_t lines_appended;

// Console bytes not yet written.  After its first step a walk never leaves
// 1..730, and from there its trace is at most 55 bytes.
static char console[256];
static std::size_t console_len;

// Every walk is within 1..730 after its first step, and from each value
// there it goes on the same way every time: so the rest of the walk from
// each such value is worked out once, when first met, and kept.
static const std::int32_t most_after_a_step = 730;
static char walk_text[most_after_a_step + 1][64];
static std::size_t walk_len[most_after_a_step + 1];
static std::int32_t walk_krrach[most_after_a_step + 1];

// b in decimal, as both the console and the result line show it.
static char b_text[11];
static std::size_t b_len;

static result_file_state result_state;
static bool result_unended;       // the old last line lacks its line end
static std::int64_t whole_length; // the file up to our last whole line

static void say(const char *file, const std::string &reason)
{
	const std::string message =
	    std::string("kiv: ") + file + ": " + reason + "\n";
	std::cerr.write(message.data(),
			static_cast<std::streamsize>(message.size()));
	std::cerr.flush();
}

// Ends the run at once, past every buffer, so that nothing is written after
// a failure is reported: a line that failed is never written again.
[[noreturn]] static void fail(const char *file, std::uint64_t line,
			      const std::string &reason)
{
	say((file + (line > 0 ? ":" + std::to_string(line) : "")).c_str(),
	    reason);
	std::_Exit(1);
}

// Through C's standard error, which needs no memory and no stream set up:
// memory can run out while the C++ streams themselves are being set up.
[[noreturn]] static void out_of_memory()
{
	std::fputs("kiv: out of memory\n", stderr);
	std::_Exit(1);
}

[[noreturn]] static void fail_system(const char *file,
				     const std::string &what = "")
{
	const int error = errno;
	if (error == ENOMEM)
		out_of_memory();
	fail(file, 0,
	     what + (error != 0 ? std::strerror(error) : "input/output error"));
}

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

static std::size_t read_input(char *p, std::size_t n)
{
	errno = 0;
	if (reading_copy) {
		const std::size_t got = std::fread(p, 1, n, copy);
		if (std::ferror(copy))
			fail_system(input_name, "reading its copy: ");
		return got;
	}
	start.read(p, static_cast<std::streamsize>(n));
	if (start.bad())
		fail_system(input_name);
	return static_cast<std::size_t>(start.gcount());
}

static bool fill_block()
{
	block_offset += block_len;
	block_len = read_input(
	    block, static_cast<std::size_t>(std::min<std::uint64_t>(
		       sizeof block, checked_length - block_offset)));
	block_pos = 0;
	if (copy != nullptr && !reading_copy &&
	    std::fwrite(block, 1, block_len, copy) != block_len)
		fail_system(input_name, "keeping a copy: ");
	return block_len > 0;
}

// Puts the input at its first byte, past the byte-order mark that Windows
// editors put at the start of a UTF-8 file.
static void begin_input()
{
	block_offset = 0;
	block_len = 0;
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
	if (start.tellg() < 0) { // a pipe or a terminal
		start.clear();
		errno = 0;
		copy = std::tmpfile();
		if (copy == nullptr)
			fail_system(input_name, "keeping a copy: ");
	}
	begin_input();
}

static void rewind_input()
{
	errno = 0;
	if (copy != nullptr) {
		if (std::fseek(copy, 0, SEEK_SET) != 0)
			fail_system(input_name, "reading its copy: ");
		reading_copy = true;
	} else {
		start.clear();
		if (!start.seekg(0))
			fail_system(input_name);
	}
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

// Hands bytes to stream and flushes them, in the one write the stream
// makes of them.  False, with errno set, when they did not all go.
static bool write_out(std::ostream &stream, const char *p, std::size_t n)
{
	const auto len = static_cast<std::streamsize>(n);
	std::streambuf *out = stream.rdbuf();
	errno = 0;
	return out->sputn(p, len) == len && out->pubsync() == 0;
}

static void flush_console()
{
	if (!write_out(std::cout, console, console_len))
		fail_system(console_name);
	console_len = 0;
}

// The input read differently the second time, after result lines were
// appended for it: the message must say so, not that it was refused.
[[noreturn]] static void input_changed()
{
	flush_console();
	fail(input_name, 0,
	     "changed while kiv was running; " +
		 std::to_string(lines_appended) +
		 (lines_appended == 1 ? " result line appended"
				      : " result lines appended"));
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

// Refuses the input with reason, naming the line of the byte at offset, and
// quoting the token that starts there when show_token is set.  Lines are
// counted only now, by reading the input again up to that byte; a line ends
// at LF, CR LF or a lone CR.
[[noreturn]] static void refuse(std::uint64_t offset, std::string reason,
				bool show_token)
{
	if (running)
		input_changed();
	if (copy != nullptr)
		fill_block(); // enough of a pipe to quote the token from
	rewind_input();
	std::uint64_t line = 1;
	int ch = next_byte();
	while (ch >= 0 && input_offset() <= offset) {
		const int following = next_byte();
		if (ch == '\n' || (ch == '\r' && following != '\n'))
			++line;
		ch = following;
	}
	if (show_token) {
		const std::size_t most_shown = 32;
		reason += " \"";
		for (std::size_t shown = 0;
		     ch >= 0 && !is_space(ch) && shown < most_shown; ++shown) {
			append_shown(reason, ch);
			ch = next_byte();
		}
		reason += ch >= 0 && !is_space(ch) ? "\"..." : "\"";
	}
	fail(input_name, line, reason);
}

// Offset of the input's last byte, for what is missing at its end.
static std::uint64_t input_end()
{
	return input_offset() > 0 ? input_offset() - 1 : 0;
}

// Reads the next token into v, as formatted extraction would: an optional
// sign and decimal digits, within 32 bits.  Anything else is refused.
// False when no token is left.
static bool read_value(std::int32_t &v)
{
	int ch = next_byte();
	while (is_space(ch))
		ch = next_byte();
	if (ch < 0)
		return false;

	const std::uint64_t token = token_offset = input_offset() - 1;
	const bool negative = ch == '-';
	const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
	if (ch == '-' || ch == '+')
		ch = next_byte();
	if (ch < '0' || ch > '9')
		refuse(token, "not a whole number:", true);
	std::uint64_t magnitude = 0;
	for (; ch >= '0' && ch <= '9'; ch = next_byte())
		if (magnitude <= limit) // and past it, no further
			magnitude =
			    magnitude * 10 + static_cast<unsigned>(ch - '0');
	if (ch >= 0 && !is_space(ch))
		refuse(token, "not a whole number:", true);
	if (magnitude > limit)
		refuse(token, "out of range:", true);

	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
	digest = (digest ^ static_cast<std::uint32_t>(v)) * 1099511628211u;
	return true;
}

static void read_count()
{
	if (!read_value(c))
		refuse(input_end(), "no count", false);
	if (c < 1)
		refuse(token_offset,
		       "count " + std::to_string(c) + " is below 1", false);
}

static std::string starting_values(std::int32_t n)
{
	return std::to_string(n) +
	       (n == 1 ? " starting value" : " starting values");
}

// Reads the starting value of record ii into a.
static void read_starting_value(std::int32_t ii)
{
	if (!read_value(a))
		refuse(input_end(),
		       "expected " + starting_values(c - 1) + ", found " +
			   std::to_string(ii - 1),
		       false);
	if (a == 0)
		refuse(token_offset, "starting value 0 never reaches 1 or 4",
		       false);
}

static void check_input()
{
	read_count();
	for (std::int32_t ii = 1; ii != c; ++ii)
		read_starting_value(ii);
	checked_length = input_offset();
	checked_digest = digest;
	digest = 0;
}

// Opens the result file for appending, once this run holds its lock.  The
// last byte is looked at under the lock, so that an unended last line is
// ended exactly once however many runs start together.
static void open_result()
{
	result_state = open_result_file(result_name);
	if (result_state == result_busy) {
		say(result_name, "waiting for another run to finish");
		result_state =
		    wait_for_result_lock() ? result_locked : result_unlocked;
	}

	errno = 0;
	wynik.open(result_name,
		   std::ios::out | std::ios::app | std::ios::binary);
	if (!wynik.is_open())
		fail_system(result_name);

	if (result_state != result_special) {
		whole_length = result_file_size();
		const int last = result_last_byte();
		result_unended = last >= 0 && last != '\n';
	}
}

// Writes v in decimal at p, which has room for any 32-bit value, and returns
// the end of what it wrote.
static char *put_decimal(char *p, std::int32_t v)
{
	return std::to_chars(p, p + 11, v).ptr;
}

static void put_value(std::int32_t v)
{
	char *end = put_decimal(console + console_len, v);
	console_len = static_cast<std::size_t>(end - console);
	console[console_len++] = '\n';
}

// Shows b on the console, formatted once for the result line too.
static void show_b()
{
	b_len = static_cast<std::size_t>(put_decimal(b_text, b) - b_text);
	std::memcpy(console + console_len, b_text, b_len);
	console_len += b_len;
	console[console_len++] = '\n';
}

// Takes a from where it stands to its terminal value and one step beyond,
// writing each new value.
static void walk()
{
	bool check = false;
	while (!check) {
		if (a == 1 || a == 4) {
			krrach = a;
			check = true;
			console[console_len++] = '\n';
		}
		a = rozkladIsuma(a);
		put_value(a);
	}
}

// walk(), from what an earlier walk found wherever it can.  The text kept
// for a value starts with the value's own line.
static void walk_known()
{
	bool shown = true; // a's own line is on the console already
	if (a < 1 || a > most_after_a_step) {
		a = rozkladIsuma(a);
		shown = false;
	}
	const std::int32_t from = a;
	char *text = walk_text[from];
	if (walk_len[from] == 0) {
		const std::size_t begin = console_len;
		put_value(a);
		walk();
		walk_len[from] = console_len - begin;
		std::memcpy(text, console + begin, walk_len[from]);
		walk_krrach[from] = krrach;
		console_len = begin;
	}
	const std::size_t skip = shown ? b_len + 1 : 0; // a is b, as shown
	std::memcpy(console + console_len, text + skip, walk_len[from] - skip);
	console_len += walk_len[from] - skip;
	krrach = walk_krrach[from];
	a = rozkladIsuma(krrach); // a walk ends one step past its end value
}

// Takes back what a failed write left of its line.  Under the lock the file
// is ours to its end.  Without one, another run may have appended since:
// only a part of this very line, and nothing more, can be told for ours.
static bool cut_back(std::size_t len)
{
	if (result_state == result_special)
		return true; // nothing there to cut
	if (whole_length < 0)
		return false;
	const std::int64_t torn = result_file_size() - whole_length;
	if (torn == 0)
		return true;
	if (result_state == result_unlocked &&
	    (torn < 0 || torn >= static_cast<std::int64_t>(len)))
		return false;
	return cut_result_file(whole_length);
}

// One write per line, so that a run stopped at any point leaves only whole
// ones.
static void write_result()
{
	char line[32];
	char *p = line;
	const std::size_t end_len = std::strlen(line_end);
	if (result_unended) {
		std::memcpy(p, line_end, end_len);
		p += end_len;
	}
	std::memcpy(p, b_text, b_len);
	p += b_len;
	*p++ = ' ';
	*p++ = '|';
	*p++ = ' ';
	p = put_decimal(p, krrach);
	std::memcpy(p, line_end, end_len);
	p += end_len;

	const auto len = static_cast<std::size_t>(p - line);
	if (!write_out(wynik, line, len)) {
		const int error = errno;
		const bool cut = cut_back(len);
		errno = error;
		fail_system(result_name,
			    cut ? "" : "part of a line is left at its end: ");
	}
	result_unended = false;
	whole_length += static_cast<std::int64_t>(len);
	++lines_appended;
}

static void stop_if_asked()
{
	if (stop_signal() != 0) {
		flush_console();
		end_by_signal(stop_signal());
	}
}

int main()
{
	std::set_new_handler(out_of_memory);
	if (!guard_standard_descriptors())
		fail_system("/dev/null");
	ignore_file_size_signal();
	std::ios::sync_with_stdio(false);
	std::cerr.tie(nullptr);

	open_input();
	check_input();
	open_result();
	rewind_input();
	defer_stop_signals();
	running = true;

	read_count();
	for (std::int32_t ii = 1; ii != c; ++ii) {
		read_starting_value(ii);
		b = a;
		show_b();
		flush_console();
		walk_known();
		write_result();
		stop_if_asked();
	}
	flush_console();
	if (digest != checked_digest)
		input_changed();
	stop_if_asked();
	return 0;
}
