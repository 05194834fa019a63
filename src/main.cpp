// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run.  Only one block of it
// is ever held, whatever its size.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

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

// Console bytes not yet written.  After its first step a walk never leaves
// 1..730 and is at most 16 steps long, so a record's trace is well under
// 100 bytes.
static char console[256];
static std::size_t console_len;

// Every walk is within 1..730 after its first step, and from each value
// there it goes on the same way every time: so the rest of the walk from
// each such value is worked out once, when first met, and kept.
static const std::int32_t most_after_a_step = 730;
static std::string walk_text[most_after_a_step + 1];
static std::int32_t walk_krrach[most_after_a_step + 1];

// b in decimal, as both the console and the result line show it.
static char b_text[11];
static std::size_t b_len;

// The old result file does not end its last line: end it before ours.
static bool result_unended;

[[noreturn]] static void fail(const char *file, long line,
			      const std::string &reason)
{
	std::string message = "kiv: ";
	message += file;
	if (line > 0)
		message += ":" + std::to_string(line);
	message += ": " + reason + "\n";
	std::cerr << message << std::flush;
	std::exit(1);
}

static std::string system_reason()
{
	return errno != 0 ? std::strerror(errno) : "input/output error";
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

static bool fill_block()
{
	block_offset += block_len;
	errno = 0;
	start.read(block, sizeof block);
	if (start.bad())
		fail(input_name, 0, system_reason());
	block_len = static_cast<std::size_t>(start.gcount());
	block_pos = 0;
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

static void open_input()
{
	errno = 0;
	start.open(input_name, std::ios::in | std::ios::binary);
	if (!start.is_open())
		fail(input_name, 0, system_reason());
	begin_input();
}

// Binary mode keeps the second reading byte for byte the first on Windows
// too; a CR is white space like any other.
static void rewind_input()
{
	start.clear();
	errno = 0;
	if (!start.seekg(0))
		fail(input_name, 0, system_reason());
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
// counted only now, by reading the input again up to that byte.
[[noreturn]] static void refuse(std::uint64_t offset, std::string reason,
				bool show_token)
{
	rewind_input();
	long line = 1;
	while (input_offset() < offset) {
		const auto upto = static_cast<std::size_t>(
		    std::min<std::uint64_t>(block_len, offset - block_offset));
		line += std::count(block + block_pos, block + upto, '\n');
		block_pos = upto;
		if (block_pos == block_len && !fill_block())
			break;
	}
	if (show_token) {
		const std::size_t most_shown = 32;
		reason += " \"";
		std::size_t shown = 0;
		int ch = next_byte();
		for (; ch >= 0 && !is_space(ch) && shown < most_shown;
		     ++shown) {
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
	for (; ch >= '0' && ch <= '9'; ch = next_byte()) {
		magnitude = magnitude * 10 + static_cast<unsigned>(ch - '0');
		if (magnitude > limit)
			refuse(token, "out of range:", true);
	}
	if (ch >= 0 && !is_space(ch))
		refuse(token, "not a whole number:", true);

	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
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
}

// Whether the result file's last line lacks its line end.
static bool last_line_unended()
{
	std::ifstream old(result_name, std::ios::binary);
	char last;
	return old && old.seekg(-1, std::ios::end) && old.get(last) &&
	       last != '\n';
}

static void open_result()
{
	// Another run appending at this moment can show part of its line for
	// an instant, while the system copies it in, so an unended line is
	// believed only when it is still there a moment later.
	result_unended = last_line_unended();
	for (int look = 0; result_unended && look < 3; ++look) {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		result_unended = last_line_unended();
	}

	errno = 0;
	wynik.open(result_name, std::ios::out | std::ios::app);
	if (!wynik.is_open())
		fail(result_name, 0, system_reason());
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

// Hands bytes to stream and flushes them, in the one write the stream makes
// of them.
static void write_out(std::ostream &stream, const char *name, const char *p,
		      std::size_t n)
{
	const auto len = static_cast<std::streamsize>(n);
	std::streambuf *out = stream.rdbuf();
	errno = 0;
	if (out->sputn(p, len) != len || out->pubsync() != 0)
		fail(name, 0, system_reason());
}

static void flush_console()
{
	write_out(std::cout, console_name, console, console_len);
	console_len = 0;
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
	std::string &text = walk_text[from];
	if (text.empty()) {
		const std::size_t begin = console_len;
		put_value(a);
		walk();
		text.assign(console + begin, console_len - begin);
		walk_krrach[from] = krrach;
		console_len = begin;
	}
	const std::size_t skip = shown ? text.find('\n') + 1 : 0;
	std::memcpy(console + console_len, text.data() + skip,
		    text.size() - skip);
	console_len += text.size() - skip;
	krrach = walk_krrach[from];
	a = rozkladIsuma(
	    krrach); // a walk ends one step past its terminal value
}

// One write per line, so that runs appending at once never mix their lines
// and a run stopped at any point leaves only whole ones.
static void write_result()
{
	char line[32];
	char *p = line;
	if (result_unended) {
		*p++ = '\n';
		result_unended = false;
	}
	std::memcpy(p, b_text, b_len);
	p += b_len;
	*p++ = ' ';
	*p++ = '|';
	*p++ = ' ';
	p = put_decimal(p, krrach);
	*p++ = '\n';
	write_out(wynik, result_name, line, static_cast<std::size_t>(p - line));
}

int main()
{
	std::ios::sync_with_stdio(false);

	open_input();
	check_input();
	rewind_input();
	open_result();

	read_count();
	for (std::int32_t ii = 1; ii != c; ++ii) {
		read_starting_value(ii);
		b = a;
		show_b();
		flush_console();
		walk_known();
		write_result();
	}
	flush_console();
	return 0;
}
