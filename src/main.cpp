// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run.  Only one block of it
// is ever held, whatever its size.

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

static std::fstream start;
static std::fstream wynik;
static std::int32_t a, b, c, krrach;

static const char input_name[] = "kiv_dane.txt";
static const char result_name[] = "kiv_odp.txt";
static const char console_name[] = "standard output";

static char block[1 << 16];
static std::size_t block_pos, block_len;
static long line_no;       // line of the byte read last
static bool after_newline; // the byte read last ended a line

// Console bytes not yet written.  After its first step a walk never leaves
// 1..730 and is at most 16 steps long, so a record's trace is well under
// 100 bytes.
static char console[256];
static std::size_t console_len;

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
	errno = 0;
	start.read(block, sizeof block);
	if (start.bad())
		fail(input_name, 0, system_reason());
	block_len = static_cast<std::size_t>(start.gcount());
	block_pos = 0;
	return block_len > 0;
}

// Positions the input at its first byte, past the byte-order mark that
// Windows editors put at the start of a UTF-8 file.
static void begin_input()
{
	line_no = 1;
	after_newline = false;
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
	if (after_newline)
		++line_no;
	int ch = static_cast<unsigned char>(block[block_pos++]);
	after_newline = ch == '\n';
	return ch;
}

static bool is_space(int ch)
{
	return ch == ' ' || (ch >= '\t' && ch <= '\r');
}

// A token as a message shows it: quoted, cut short, and with every byte
// outside printable ASCII escaped, so that no input can garble the message.
static std::string quote(const char *token, std::size_t len, bool cut)
{
	static const char hex[] = "0123456789abcdef";
	std::string shown = "\"";
	for (std::size_t i = 0; i < len; ++i) {
		unsigned char ch = static_cast<unsigned char>(token[i]);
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
	return shown + (cut ? "\"..." : "\"");
}

// Reads the next token into v, as formatted extraction would: an optional
// sign and decimal digits, within 32 bits.  Anything else is refused at the
// line where the token starts.  False when no token is left.
static bool read_value(std::int32_t &v)
{
	int ch = next_byte();
	while (is_space(ch))
		ch = next_byte();
	if (ch < 0)
		return false;

	const long token_line = line_no;
	const bool negative = ch == '-';
	const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
	std::uint64_t magnitude = 0;
	bool digits = false, junk = false;
	// Kept only as far as a message would show it; a token may be
	// gigabytes long.
	char token[33];
	std::size_t token_len = 0;

	if (ch == '-' || ch == '+') {
		token[token_len++] = static_cast<char>(ch);
		ch = next_byte();
	}
	for (; ch >= 0 && !is_space(ch); ch = next_byte()) {
		if (token_len < sizeof token)
			token[token_len++] = static_cast<char>(ch);
		if (ch >= '0' && ch <= '9') {
			digits = true;
			if (magnitude <= limit)
				magnitude = magnitude * 10 + (ch - '0');
		} else {
			junk = true;
		}
		if ((junk || magnitude > limit) && token_len == sizeof token)
			break; // refused whatever follows
	}

	const bool cut = token_len == sizeof token;
	if (junk || !digits)
		fail(input_name, token_line,
		     "not a whole number: " +
			 quote(token, token_len - cut, cut));
	if (magnitude > limit)
		fail(input_name, token_line,
		     "out of range: " + quote(token, token_len - cut, cut));
	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
	return true;
}

static void read_count()
{
	if (!read_value(c))
		fail(input_name, line_no, "no count");
	if (c < 1)
		fail(input_name, line_no,
		     "count " + std::to_string(c) + " is below 1");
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
		fail(input_name, line_no,
		     "expected " + starting_values(c - 1) + ", found " +
			 std::to_string(ii - 1));
	if (a == 0)
		fail(input_name, line_no,
		     "starting value 0 never reaches 1 or 4");
}

static void check_input()
{
	read_count();
	for (std::int32_t ii = 1; ii != c; ++ii)
		read_starting_value(ii);
}

static void open_result()
{
	std::ifstream old(result_name, std::ios::binary);
	char last;
	result_unended = old && old.seekg(-1, std::ios::end) && old.get(last) &&
			 last != '\n';
	old.close();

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

static void flush_console()
{
	errno = 0;
	if (!std::cout.write(console, static_cast<std::streamsize>(console_len))
		 .flush())
		fail(console_name, 0, system_reason());
	console_len = 0;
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
	p = put_decimal(p, b);
	*p++ = ' ';
	*p++ = '|';
	*p++ = ' ';
	p = put_decimal(p, krrach);
	*p++ = '\n';
	errno = 0;
	if (!wynik.write(line, p - line).flush())
		fail(result_name, 0, system_reason());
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
		bool check = false;
		put_value(a);
		flush_console();
		while (!check) {
			if (a == 1 || a == 4) {
				krrach = a;
				check = true;
				console[console_len++] = '\n';
			}
			a = rozkladIsuma(a);
			put_value(a);
		}
		write_result();
	}
	flush_console();
	return 0;
}
