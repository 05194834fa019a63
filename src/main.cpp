// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run, no further than the
// byte after the last value it checked, a block at a time whatever its size.
// The result file is opened once and locked, so that runs sharing it take
// turns, and let go as soon as the last line is in; every line goes to it
// in one counted write, and a line the system took only part of is taken
// back.
//
// The sections follow the story main tells: writing and reporting, the
// input, the check, the result file, the walk, the console, and the run
// itself.  Each begins with the state that only its own functions touch.

#include "platform.h"

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

// Writing ------------------------------------------------------------------

// Writes the n bytes at p to file, at its end when append is set, and
// returns how many the system took: all n, or fewer when it failed, errno
// saying why.  A write cut short by a signal is tried again, but not one
// given up as stalled after a stop.
static std::size_t write_all(os_handle file, const char *p, std::size_t n,
			     bool append = false)
{
	std::size_t written = 0;
	while (written < n) {
		const long long went =
		    append ? append_to(file, p + written, n - written)
			   : write_to(file, p + written, n - written);
		if (went > 0) {
			written += static_cast<std::size_t>(went);
		} else if (went == 0) {
			errno = EIO;
			break;
		} else if (errno != EINTR) {
			break;
		}
	}
	return written;
}

// Reads at most n bytes of file at offset into p, as read_at() does, but
// for a read cut short by a signal, which is tried again.
static long long read_at_retrying(os_handle file, std::uint64_t offset, char *p,
				  std::size_t n)
{
	long long got;
	do
		got = read_at(file, static_cast<std::int64_t>(offset), p, n);
	while (got < 0 && errno == EINTR);
	return got;
}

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

// More than the eleven bytes of any value's text.
static const std::size_t value_room = 16;

// put_text(p, text), for the decimal text of a value, as one move of
// value_room bytes where a copy of the length alone would be a call: so
// the text and the place it goes to must both have that much room.
static char *put_value(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), value_room);
	return p + text.size();
}

// put_text(p, line_end), as one move of two bytes: a line end is one or
// two, and the NUL after a lone LF makes two to copy.
static char *put_line_end(char *p)
{
	std::memcpy(p, line_end.data(), 2);
	return p + line_end.size();
}

// Reporting ----------------------------------------------------------------

// A message is built in place: when it is said, there may be no memory to
// spare.  What does not fit is left out.
struct message {
	char text[512];
	std::size_t len = 0;

	operator std::string_view() const
	{
		return {text, len};
	}
};

static message &operator<<(message &m, std::string_view s)
{
	const std::size_t room = sizeof m.text - 2 - m.len; // 2: a line end
	const std::size_t n = s.size() < room ? s.size() : room;
	std::memcpy(m.text + m.len, s.data(), n);
	m.len += n;
	return m;
}

static message &operator<<(message &m, long long v)
{
	char digits[20];
	const char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
	return m << std::string_view(digits,
				     static_cast<std::size_t>(end - digits));
}

// Says "kiv: FILE:LINE: reason" on standard error, without the line when it
// is 0 and without the file when there is none.
static void say(const char *file, std::uint64_t line, std::string_view reason)
{
	message m;
	m << "kiv: ";
	if (file != nullptr) {
		m << file;
		if (line > 0)
			m << ":" << static_cast<long long>(line);
		m << ": ";
	}
	m << reason;
	m.len = static_cast<std::size_t>(put_line_end(m.text + m.len) - m.text);
	write_all(standard_error(), m.text, m.len);
}

// The result file is let go of before anything else that can stall, a
// failure's message included.
static void let_go_of_result();

// A stop noted since the run began to append ends it here, by the same
// signal.
static void end_if_stopped()
{
	if (stop_signal() != 0) {
		let_go_of_result();
		end_by_signal(stop_signal());
	}
}

// Ends the run at once, past every buffer, so that nothing is written
// after a failure is reported.
[[noreturn]] static void fail(const char *file, std::uint64_t line,
			      std::string_view reason)
{
	let_go_of_result();
	say(file, line, reason);
	end_if_stopped();
	std::_Exit(1);
}

[[noreturn]] static void out_of_memory()
{
	fail(nullptr, 0, "out of memory");
}

// Fails with the system's reason, which is in errno, after what.
[[noreturn]] static void fail_system(const char *file,
				     std::string_view what = "")
{
	const int error = errno;
	if (error == ENOMEM)
		out_of_memory();
	message m;
	m << what << (error != 0 ? reason_of(error) : "input/output error");
	fail(file, 0, m);
}

// The input ----------------------------------------------------------------

static os_handle start = no_handle;
static const char input_name[] = "kiv_dane.txt";

// An input that cannot be read twice, such as a pipe, is kept in a file of
// its own as it is read the first time, and read from there the second.
// The copy goes to the system block by block, so a full disk shows while
// the input is still being checked.
static bool start_regular;
static const char *copy_folder;
static os_handle copy = no_handle;
static int copy_error; // why the copy could not be kept, or 0
static bool reading_copy;

// Where the next read of the input as it is stored begins, and whether a
// read has found its end.
static std::uint64_t stored_offset;
static bool stored_end;

// Text saved as UTF-16, as Notepad's "Unicode" and PowerShell 5 save it, is
// read as the same text in UTF-8, so that all after sees the same bytes
// either way.  undecoded holds what was read of it and not yet decoded.
enum text_encoding { utf8, utf16_little, utf16_big };
static text_encoding encoding;
static const std::size_t undecoded_room = 1 << 16; // a block's bytes at most
static char *undecoded;
static std::size_t undecoded_len;

// block holds the input's text from block_offset on, and a NUL after it
// that stops a scan at its end; block_pos is the next to read.  Nothing is
// read past read_limit.  lines_before_block counts the line ends before it
// (LF, CR LF and a lone CR are one each) and last_byte_before_block is the
// byte just before it, or -1.
static const std::size_t block_room = 1 << 16;
static char *block;
static std::size_t block_pos, block_len;
static std::uint64_t block_offset;
static const std::uint64_t unlimited =
    std::numeric_limits<std::uint64_t>::max();
static std::uint64_t read_limit = unlimited;
static std::uint64_t lines_before_block;
static int last_byte_before_block;

// Where the token read last begins, the first bytes of it when it began in
// an earlier block than the one at hand, and the text of the value read
// last while it is in the block at hand.  values_digest stands for every
// value read since the input was started.
static std::uint64_t token_offset;
static char token_head[33];
static std::size_t token_head_len;
static std::uint64_t token_head_offset =
    std::numeric_limits<std::uint64_t>::max();
static std::string_view value_text;
static std::uint64_t values_digest;

static void keep_in_copy(const char *p, std::size_t n)
{
	if (copy_error == 0 && write_all(copy, p, n) != n)
		copy_error = errno != 0 ? errno : EIO;
}

static void fail_reading()
{
	fail_system(input_name, reading_copy ? "reading its copy: " : "");
}

// Reads at most n bytes of the input as it is stored into p: of a pipe
// what a read gives, 0 at its end; of a file as much as it holds then,
// read after read.  A file that held less has come to its end, and is not
// looked at past it again: the trace of a run may be appended to its own
// input.
static std::size_t read_stored(char *p, std::size_t n)
{
	if (stored_end || n == 0)
		return 0;
	if (!start_regular && !reading_copy) {
		long long got;
		do
			got = read_from(start, p, n);
		while (got < 0 && errno == EINTR);
		if (got < 0)
			fail_reading();
		const auto took = static_cast<std::size_t>(got);
		stored_end = took == 0;
		keep_in_copy(p, took);
		return took;
	}
	std::size_t took = 0;
	long long got = 1;
	while (took < n && got > 0) {
		got =
		    read_at_retrying(reading_copy ? copy : start,
				     stored_offset + took, p + took, n - took);
		if (got < 0)
			fail_reading();
		took += static_cast<std::size_t>(got);
	}
	stored_offset += took;
	stored_end = took < n;
	return took;
}

static unsigned utf16_unit(std::size_t i)
{
	const auto first = static_cast<unsigned char>(undecoded[i]);
	const auto second = static_cast<unsigned char>(undecoded[i + 1]);
	return encoding == utf16_little ? first | second << 8
					: first << 8 | second;
}

static char *put_utf8(char *p, unsigned code)
{
	if (code < 0x80) {
		*p++ = static_cast<char>(code);
	} else if (code < 0x800) {
		*p++ = static_cast<char>(0xC0 | code >> 6);
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	} else if (code < 0x10000) {
		*p++ = static_cast<char>(0xE0 | code >> 12);
		*p++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	} else {
		*p++ = static_cast<char>(0xF0 | code >> 18);
		*p++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
		*p++ = static_cast<char>(0x80 | (code & 0x3F));
	}
	return p;
}

static std::size_t utf8_len(unsigned code)
{
	return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// Decodes what has been read of a UTF-16 input into at most room bytes at
// out, reading more until some is decoded, the input ends, or the next
// character does not fit; an odd byte or a surrogate without its pair is
// U+FFFD, as UTF-8 has it.
static std::size_t read_decoded(char *out, std::size_t room)
{
	char *p = out;
	for (;;) {
		std::size_t i = 0;
		bool full = false;
		while (i + 2 <= undecoded_len) {
			unsigned code = utf16_unit(i);
			std::size_t used = 2;
			if (code >= 0xD800 && code < 0xDC00) {
				if (i + 4 > undecoded_len && !stored_end)
					break; // its pair is still to come
				const unsigned low = i + 4 <= undecoded_len
							 ? utf16_unit(i + 2)
							 : 0;
				if (low >= 0xDC00 && low < 0xE000) {
					code = 0x10000 +
					       ((code - 0xD800) << 10) +
					       (low - 0xDC00);
					used = 4;
				} else {
					code = 0xFFFD;
				}
			} else if (code >= 0xDC00 && code < 0xE000) {
				code = 0xFFFD;
			}
			if ((full = utf8_len(code) >
				    room - static_cast<std::size_t>(p - out)))
				break;
			p = put_utf8(p, code);
			i += used;
		}
		undecoded_len -= i;
		std::memmove(undecoded, undecoded + i, undecoded_len);
		if (stored_end && undecoded_len == 1 && !full &&
		    room - static_cast<std::size_t>(p - out) >= 3) {
			p = put_utf8(p, 0xFFFD);
			undecoded_len = 0;
		}
		if (p != out || stored_end || full)
			return static_cast<std::size_t>(p - out);
		undecoded_len += read_stored(undecoded + undecoded_len,
					     undecoded_room - undecoded_len);
	}
}

// Line ends among the n bytes at p, a CR counting only when no LF follows
// it; p[n] may be read.  The LFs are counted in a loop that the compiler
// does many bytes a step, and the CRs only where there are any.
static std::uint64_t line_ends(const char *p, std::size_t n)
{
	std::uint64_t ends = 0;
	for (std::size_t i = 0; i < n;) {
		// A byte-wide count, 255 bytes at most, packs best into a step.
		const std::size_t end = n - i < 255 ? n : i + 255;
		std::uint8_t in_run = 0;
		for (; i < end; ++i)
			in_run += p[i] == '\n';
		ends += in_run;
	}
	if (std::memchr(p, '\r', n) != nullptr)
		for (std::size_t i = 0; i < n; ++i)
			ends += p[i] == '\r' && p[i + 1] != '\n';
	return ends;
}

// The room in a block for what may be read before read_limit.
static std::size_t block_room_left()
{
	const std::uint64_t left = read_limit - block_offset;
	return left < block_room ? static_cast<std::size_t>(left) : block_room;
}

static bool fill_block()
{
	// Only the check says where in the input a fault is.
	const bool counting = read_limit == unlimited;
	const bool after_cr = block_len > 0 && block[block_len - 1] == '\r';
	if (counting)
		lines_before_block += line_ends(block, block_len);
	if (block_len > 0)
		last_byte_before_block =
		    static_cast<unsigned char>(block[block_len - 1]);
	block_offset += block_len;
	block_pos = 0;
	block_len = encoding == utf8 ? read_stored(block, block_room_left())
				     : read_decoded(block, block_room_left());
	block[block_len] = '\0';
	if (counting && after_cr && block[0] == '\n')
		--lines_before_block; // the LF ends the line the CR did
	return block_len > 0;
}

// The byte-order marks that Windows editors put at the start of a file:
// UTF-8's, and UTF-16's of either byte order.
static const std::string_view byte_order_marks[] = {"\xEF\xBB\xBF", "\xFF\xFE",
						    "\xFE\xFF"};

// The mark that the block starts with, or empty; unfinished is set when
// what the block holds is the start of one.
static std::string_view mark_at_start(bool &unfinished)
{
	unfinished = false;
	for (std::string_view mark : byte_order_marks) {
		const std::size_t n =
		    block_len < mark.size() ? block_len : mark.size();
		if (std::memcmp(block, mark.data(), n) != 0)
			continue;
		if (n == mark.size())
			return mark;
		unfinished = true;
	}
	return {};
}

// Puts the input at its first byte, past a byte-order mark: UTF-8's is
// skipped, and after UTF-16's the rest is decoded.  A read that gives only
// the start of a mark is followed by another.
static void begin_input()
{
	stored_offset = 0;
	stored_end = false;
	encoding = utf8;
	block_offset = block_len = 0;
	lines_before_block = 0;
	last_byte_before_block = -1;
	values_digest = 0;
	fill_block();
	bool unfinished;
	std::string_view mark = mark_at_start(unfinished);
	while (mark.empty() && unfinished && !stored_end) {
		block_len += read_stored(block + block_len, 3 - block_len);
		block[block_len] = '\0';
		mark = mark_at_start(unfinished);
	}
	if (mark == byte_order_marks[0])
		block_pos = mark.size();
	if (mark.empty() || mark == byte_order_marks[0])
		return;
	encoding = mark[0] == '\xFF' ? utf16_little : utf16_big;
	if (undecoded == nullptr &&
	    (undecoded = static_cast<char *>(std::malloc(undecoded_room))) ==
		nullptr)
		out_of_memory();
	undecoded_len = block_len - 2;
	std::memcpy(undecoded, block + 2, undecoded_len);
	block_len = read_decoded(block, block_room_left());
	block[block_len] = '\0';
	// A UTF-8 mark saved again as UTF-16 (iconv keeps it) is U+FEFF after
	// UTF-16's own: one mark, skipped with it.
	const std::string_view utf8_mark = byte_order_marks[0];
	if (block_len >= utf8_mark.size() &&
	    std::memcmp(block, utf8_mark.data(), utf8_mark.size()) == 0)
		block_pos = utf8_mark.size();
}

static void open_input()
{
	block = static_cast<char *>(std::malloc(block_room + value_room));
	if (block == nullptr)
		out_of_memory();
	start = open_to_read(input_name, start_regular);
	if (start == no_handle)
		fail_system(input_name);
	if (!start_regular) {
		errno = 0;
		copy_folder = temporary_folder();
		if ((copy = open_temporary(copy_folder)) == no_handle)
			copy_error = errno != 0 ? errno : EIO;
	}
	begin_input();
}

// Starts the input again from its first byte, reading no further than
// limit.
static void rewind_input(std::uint64_t limit)
{
	reading_copy = !start_regular;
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

// The line of the byte at offset, which lies in the block at hand or in
// the token that reaches into it, which no line end is part of.
static std::uint64_t line_of(std::uint64_t offset)
{
	return 1 + lines_before_block +
	       (offset < block_offset
		    ? 0
		    : line_ends(block, static_cast<std::size_t>(offset -
								block_offset)));
}

// The line of the input's last byte, once all of it is read.
static std::uint64_t line_of_last_byte()
{
	const bool line_end_last =
	    last_byte_before_block == '\n' || last_byte_before_block == '\r';
	return 1 + lines_before_block - (line_end_last ? 1 : 0);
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

// next_block(p) inside a token, keeping its first bytes for a message.
static bool next_block_in_token(const char *&p)
{
	if (token_head_offset != token_offset) {
		token_head_offset = token_offset;
		token_head_len = 0;
	}
	const char *from = token_offset < block_offset
			       ? block
			       : block + (token_offset - block_offset);
	while (from < block + block_len && token_head_len < sizeof token_head)
		token_head[token_head_len++] = *from++;
	return next_block(p);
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
		next_block_in_token(p);
	const bool digits = is_digit(*p);
	// Leading zeros add nothing, and past them more than ten digits are
	// out of range whatever they are: so the magnitude is summed without
	// a limit, and the digits counted.
	do
		while (*p == '0')
			++p;
	while (p == block + block_len && next_block_in_token(p));
	std::uint64_t magnitude = 0, significant = 0;
	do {
		const char *const run = p;
		for (unsigned digit;
		     (digit = static_cast<unsigned char>(*p) - 48u) <= 9; ++p)
			magnitude = magnitude * 10 + digit;
		significant += static_cast<std::size_t>(p - run);
	} while (p == block + block_len && next_block_in_token(p));
	block_pos = static_cast<std::size_t>(p - block);
	if (!digits || (p != block + block_len && !is_space(*p)))
		return not_whole;
	if (significant > 10 || magnitude > limit)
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

// The line of the next byte other than white space, or 0 when there is none
// or looking for it would read a pipe further than the run will.
static std::uint64_t line_of_more()
{
	if (!start_regular)
		return 0;
	const char *p = block + block_pos;
	do
		while (is_space(*p))
			++p;
	while (p == block + block_len && next_block(p));
	if (p == block + block_len)
		return 0;
	return line_of(block_offset + static_cast<std::size_t>(p - block));
}

// Appends ch to a message so that no input can garble it: bytes outside
// printable ASCII are escaped.
static void put_shown(message &m, int ch)
{
	static const char hex[] = "0123456789abcdef";
	const char escaped[] = {'\\', static_cast<char>(ch)};
	const char coded[] = {'\\', 'x', hex[ch >> 4], hex[ch & 15]};
	if (ch == '"' || ch == '\\')
		m << std::string_view(escaped, 2);
	else if (ch >= ' ' && ch <= '~')
		m << std::string_view(escaped + 1, 1);
	else
		m << std::string_view(coded, 4);
}

// Appends the name of a file or folder, which the user may have given, so
// that it cannot garble the message: control bytes are escaped, and a long
// name is shortened in its middle, keeping room for the reason after it.
static void put_name(message &m, std::string_view name)
{
	const std::size_t most_shown = 160, each_end = most_shown / 2 - 2;
	const auto put = [&](std::string_view part) {
		for (char c : part) {
			const auto ch = static_cast<unsigned char>(c);
			if (ch < ' ' || ch == 0x7F)
				put_shown(m, ch);
			else
				m << std::string_view(&c, 1);
		}
	};
	if (name.size() <= most_shown) {
		put(name);
		return;
	}
	put({name.data(), each_end});
	m << "...";
	put({name.data() + name.size() - each_end, each_end});
}

// Fails when the copy of a pipe could not be kept: the run reads the copy.
static void fail_unless_copy_kept()
{
	if (copy_error != 0) {
		errno = copy_error;
		message m;
		m << "keeping a copy in ";
		put_name(m, copy_folder);
		fail_system(input_name, m << ": ");
	}
}

// Appends text quoted, escaped and cut short when long, as a token is.
static void put_quoted(message &m, std::string_view text)
{
	const std::size_t most_shown = sizeof token_head - 1;
	m << "\"";
	for (std::size_t i = 0; i < text.size() && i < most_shown; ++i)
		put_shown(m, static_cast<unsigned char>(text[i]));
	m << (text.size() > most_shown ? "\"..." : "\"");
}

// The token read last, quoted, and cut short when long: its start is taken
// from what was kept of it when it began in an earlier block.
static void put_quoted_token(message &m)
{
	const std::size_t most_shown = sizeof token_head - 1;
	std::size_t from_head = 0;
	if (token_offset < block_offset)
		block_pos = 0;
	else
		block_pos =
		    static_cast<std::size_t>(token_offset - block_offset);
	const bool head = token_head_offset == token_offset;
	const auto next = [&] {
		return head && from_head < token_head_len
			   ? static_cast<unsigned char>(token_head[from_head++])
			   : next_byte();
	};
	m << "\"";
	int ch = next();
	for (std::size_t shown = 0;
	     ch >= 0 && !is_space(ch) && shown < most_shown; ++shown) {
		put_shown(m, ch);
		ch = next();
	}
	m << (ch >= 0 && !is_space(ch) ? "\"..." : "\"");
}

// The check -----------------------------------------------------------------

// How far the check read and the digest of the values it read: the run
// must read the same again.  And the line where more follows the counted
// values, or 0.
static std::uint64_t checked_length, checked_digest;
static std::uint64_t more_line;

// Refuses the token read last, which read_value() found not to be a value.
[[noreturn]] static void refuse_token(token found)
{
	const std::uint64_t line = line_of(token_offset);
	message m;
	m << (found == out_of_range
		  ? "out of range (-2147483648 to 2147483647): "
		  : "not a whole number: ");
	put_quoted_token(m);
	fail(input_name, line, m);
}

[[noreturn]] static void refuse_count(token found, std::int32_t count)
{
	if (found == no_token)
		fail(input_name, 1, "holds no numbers");
	if (found != a_value)
		refuse_token(found);
	message m;
	m << "count " << count << " is below 1";
	fail(input_name, line_of(token_offset), m);
}

// The count is one more than the values it asks for.
static message &put_asked_for(message &m, std::int32_t count)
{
	return m << "count " << count << " asks for " << count - 1
		 << (count == 2 ? " value" : " values") << " (one fewer)";
}

// Refuses starting value ii of the count - 1, which was read as found and
// is not a value, or is 0.
[[noreturn]] static void refuse_value(token found, std::int32_t count,
				      std::int32_t ii)
{
	if (found == no_token) {
		message m;
		put_asked_for(m, count) << ", found " << ii - 1;
		fail(input_name, line_of_last_byte(), m);
	}
	if (found != a_value)
		refuse_token(found);
	fail(input_name, line_of(token_offset),
	     "starting value 0 never reaches 1 or 4");
}

// Reads the count and the starting values as the run will, and refuses the
// input at its first fault.  Then looks for more after the counted values:
// a count that is the number of values, not one more, is the likeliest
// slip in writing an input, and leaves the last value unread.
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
	checked_digest = values_digest;
	more_line = line_of_more();
}

// Starts the input again for the run, to read the byte that ended the last
// value as well, or to find the end there again: a value that grew since
// the check is told by that.
static void rewind_to_checked()
{
	rewind_input(checked_length + 1);
}

// Whether the run has read the very values that were checked.
static bool read_as_checked()
{
	return values_digest == checked_digest;
}

static void note_what_follows(std::int32_t count)
{
	if (more_line == 0)
		return;
	message m;
	m << "note: ";
	put_asked_for(m, count) << "; more follows";
	say(input_name, more_line, m);
}

// The result file ----------------------------------------------------------

static os_handle wynik = no_handle;
static const char result_name[] = "kiv_odp.txt";
static bool result_regular, result_locked;
static bool result_unended; // the old last line lacks its line end

// Whether the result file is the file that name names now.
static bool names(const char *name)
{
	bool same;
	if (!same_file(wynik, name, same))
		fail_system(result_name);
	return same;
}

// Opens the result file and takes its lock, waiting its turn behind
// another run that holds it.  A file renamed, removed or replaced while
// this run waited is let go of once locked, and the file the name names
// now is waited for in turn.  A FIFO or a device is written as it is.
static void open_result()
{
	bool waiting = false;
	for (;;) {
		wynik = open_to_append(result_name, result_regular);
		if (wynik == no_handle)
			fail_system(result_name);
		if (names(input_name))
			fail(result_name, 0, "is the input file, kiv_dane.txt");
		if (!result_regular)
			return;
		const lock_outcome lock = lock_file(wynik, waiting);
		if (lock == lock_failed)
			fail_system(result_name);
		if (lock == lock_unsupported)
			break; // runs on such a file system go on without
		if (lock == lock_busy) {
			let_go_of_result();
			say(result_name, 0,
			    "waiting for another run to finish");
			waiting = true;
			continue;
		}
		result_locked = true;
		if (names(result_name))
			break;
		let_go_of_result();
	}
	// The last byte is looked at under the lock, so that an unended last
	// line is ended exactly once however many runs start together.  A file
	// that may be written but not read keeps its last line as it is.
	const std::int64_t size = file_size(wynik);
	if (size < 0)
		fail_system(result_name);
	char last;
	const long long got =
	    size > 0
		? read_at_retrying(wynik, static_cast<std::uint64_t>(size) - 1,
				   &last, 1)
		: 0;
	if (got < 0 && errno != EBADF)
		fail_system(result_name);
	result_unended = got == 1 && last != '\n';
}

static void let_go_of_result()
{
	if (wynik == no_handle)
		return;
	const os_handle file = wynik;
	wynik = no_handle;
	if (result_locked)
		unlock_file(file);
	result_locked = false;
	if (!close_file(file))
		fail_system(result_name);
}

// Cuts the n bytes at p off the end of the result file, when its end shows
// them: they are what this run just wrote, and nothing came after them.
static bool take_back(const char *p, std::size_t n)
{
	char tail[64];
	const std::int64_t size = file_size(wynik);
	if (!result_regular || n > sizeof tail ||
	    size < static_cast<std::int64_t>(n))
		return false;
	const std::int64_t kept = size - static_cast<std::int64_t>(n);
	return read_at_retrying(wynik, static_cast<std::uint64_t>(kept), tail,
				n) == static_cast<long long>(n) &&
	       std::memcmp(tail, p, n) == 0 && cut_to(wynik, kept);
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
	const std::size_t written = write_all(wynik, line, len, true);
	if (written < len) {
		const int error = errno;
		const bool whole = written == 0 || take_back(line, written);
		// A write given up as stalled after a stop is the stop's doing.
		if (whole && error == ETIMEDOUT)
			end_if_stopped();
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
	if (write_all(standard_output(), console, console_len) < console_len) {
		if (errno == ETIMEDOUT)
			end_if_stopped();
		fail_system(console_name);
	}
	console_len = 0;
}

// The command line ----------------------------------------------------------

static const std::string_view usage[] = {
    "usage: kiv [-h | --help | -V | --version]",
    "",
    "Reads kiv_dane.txt in the current folder: a count, one more than the",
    "number of values, then the values, whole numbers separated by white",
    "space.  Shows the walk of each value through the sum of the squares of",
    "its digits, down to 1 or 4, on standard output, and appends",
    "\"value | 1\" or \"value | 4\" to kiv_odp.txt.  Any other argument is",
};

static bool asks_for_help(std::string_view arg)
{
	return arg == "--help" || arg == "-h" || arg == native_help_option;
}

static bool asks_for_version(std::string_view arg)
{
	return arg == "--version" || arg == "-V";
}

static void answer(std::string_view arg)
{
	char text[1024];
	char *p = text;
	if (asks_for_version(arg)) {
		p = put_line_end(put_text(p, "kiv " KIV_VERSION));
	} else {
		for (std::string_view line : usage)
			p = put_line_end(put_text(p, line));
		p = put_text(p, "ignored.  More is in ");
		p = put_line_end(put_text(put_text(p, manual), "."));
	}
	const auto len = static_cast<std::size_t>(p - text);
	if (write_all(standard_output(), text, len) < len)
		fail_system(console_name);
	std::exit(0);
}

// kiv takes no arguments, but for the ones a newcomer tries first: help and
// version are answered before any file is opened.  Any other is named, so
// that whoever gave it knows that it changes nothing, and ignored.
static void read_arguments(int argc, char **argv)
{
	for (int i = 1; i < argc; ++i)
		if (asks_for_help(argv[i]) || asks_for_version(argv[i]))
			answer(argv[i]);
	for (int i = 1; i < argc; ++i) {
		message m;
		m << "ignoring ";
		put_quoted(m, argv[i]);
		say(nullptr, 0,
		    m << ": kiv reads kiv_dane.txt in the current folder");
	}
}

// The run -------------------------------------------------------------------

static std::int32_t a, b, c, krrach;

// The input read differently the second time, after result lines were
// appended for it: the message must say so, not that it was refused.
[[noreturn]] static void input_changed(std::int32_t lines)
{
	let_go_of_result();
	console_flush();
	message m;
	m << "changed while kiv was running; " << lines
	  << (lines == 1 ? " result line appended" : " result lines appended");
	fail(input_name, 0, m);
}

int main(int argc, char **argv)
{
	read_arguments(argc, argv);
	if (!guard_standard_descriptors())
		fail_system("/dev/null");
	ignore_file_size_signal();

	open_input();
	check_input();
	if (!prepare_stop_signals())
		fail_system(nullptr, "stop signals: ");
	open_result();
	rewind_to_checked();
	if (!defer_stop_signals())
		fail_system(nullptr, "stop signals: ");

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
		if (stop_signal() != 0) {
			console_flush(); // the record under way, shown whole
			end_if_stopped();
		}
	}
	let_go_of_result();
	console_flush();
	if (!read_as_checked())
		input_changed(c - 1);
	end_if_stopped();
	note_what_follows(c);
	end_if_stopped();
	return 0;
}
