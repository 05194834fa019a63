// What kiv's files offer one another, under the name of each, in the order
// of the story main.cpp tells.  Each file keeps its own state; nothing here
// can be changed from outside the file that owns it, but through the calls
// it offers.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

// The step every walk takes ----------------------------------------------

// The sum of the squares of the decimal digits of x, digit by digit with
// the sign of x, so that the most negative value is summed like any other.
// It is the one definition of the step: the run's walks, the sums taken
// while the input is read, and the room a walk's text needs are all made
// from it, the last when kiv is built.
constexpr std::int32_t rozkladIsuma(std::int32_t x)
{
	std::int32_t tym = 0;
	while (x != 0) {
		std::int32_t tym2 = x % 10;
		tym += tym2 * tym2;
		x /= 10;
	}
	return tym;
}

// The terminal values, at which a walk ends: the step, taken again and
// again from either, comes back to it.
inline constexpr std::int32_t marks[] = {1, 4};

constexpr bool is_terminal(std::int32_t a)
{
	for (std::int32_t mark : marks)
		if (a == mark)
			return true;
	return false;
}

// The text every output is made of -----------------------------------------

constexpr char *put_text(char *p, std::string_view text)
{
	for (char ch : text)
		*p++ = ch;
	return p;
}

constexpr char *put_line_end(char *p)
{
	return put_text(p, line_end);
}

// Writes v in decimal at p, which has value_text_most bytes, and returns
// the end of what it wrote; digit by digit with the sign of v, so that the
// most negative value is written like any other.
constexpr char *put_decimal(char *p, std::int32_t v)
{
	char digits[std::numeric_limits<std::int32_t>::digits10 + 1] = {};
	std::size_t n = 0;
	for (std::int32_t x = v; n == 0 || x != 0; x /= 10)
		digits[n++] =
		    static_cast<char>('0' + (x < 0 ? -(x % 10) : x % 10));
	if (v < 0)
		*p++ = '-';
	while (n > 0)
		*p++ = digits[--n];
	return p;
}

// The longest decimal text of a value, as put_decimal() writes it: the most
// negative value's, a sign and every digit.
inline constexpr std::size_t value_text_most = [] {
	char text[32] = {};
	return static_cast<std::size_t>(
	    put_decimal(text, std::numeric_limits<std::int32_t>::min()) - text);
}();

// Text of a length known only when run is moved in whole pieces of this
// many bytes, each a copy of a known size: a few instructions, where a copy
// of its length alone would be a call.  A copy in pieces goes up to
// piece - 1 bytes past the text it moves, so that whatever such a copy
// reads or writes has that much room past its longest text.
inline constexpr std::size_t piece = 16;

constexpr std::size_t room_in_pieces(std::size_t longest_text)
{
	return longest_text + piece - 1;
}

// put_text(p, text) in whole pieces.
inline char *put_in_pieces(char *p, std::string_view text)
{
	for (std::size_t at = 0; at < text.size(); at += piece)
		std::memcpy(p + at, text.data() + at, piece);
	return p + text.size();
}

// put_in_pieces(p, text) for a text of one piece at most, such as a value's.
inline char *put_piece(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), piece);
	return p + text.size();
}
static_assert(value_text_most <= piece);

// io.cpp: writes, reads and opens, tried again -----------------------------

// What write_all() does when the system took less than all at once: tries
// again with the rest, and returns how many bytes went in all.
std::size_t write_rest(os_handle file, const char *p, std::size_t n,
		       long long went, bool append);

// Writes the n bytes at p to file, at its end when append is set, and
// returns how many the system took: all n, or fewer when it failed, errno
// saying why.  One call is tried first, where nearly every write ends.
inline std::size_t write_all(os_handle file, const char *p, std::size_t n,
			     bool append = false)
{
	const long long went =
	    append ? append_to(file, p, n) : write_to(file, p, n);
	if (went == static_cast<long long>(n))
		return n;
	return write_rest(file, p, n, went, append);
}

// read_at(), but for a read cut short by a signal, which is tried again.
long long read_at_retrying(os_handle file, std::uint64_t offset, char *p,
			   std::size_t n);

// read_from(), likewise.
long long read_from_retrying(os_handle file, char *p, std::size_t n);

// open_to_read() and open_to_append(), but for an open cut short by a
// signal, as one that waits for a FIFO's other end can be: tried again.
os_handle open_to_read_retrying(const char *name, bool &regular);
os_handle open_to_append_retrying(const char *name, bool &regular);

// say.cpp: saying what went wrong -------------------------------------------

// A message, built in place: when it is said, there may be no memory to
// spare.  The room is a line's on a terminal many times over, and the parts
// a message shows of what the user gave are bounded to fit in it.
struct message {
	char text[512];
	std::size_t len = 0;

	operator std::string_view() const
	{
		return {text, len};
	}
};

message &operator<<(message &m, std::string_view s);
message &operator<<(message &m, long long v);

// How much of a token, or of an argument, a message shows.
inline constexpr std::size_t most_of_a_token_shown = 32;

// The start of a token kept for a message: a byte more than it shows, so
// that the message tells a token cut short from one that ends there.
inline constexpr std::size_t token_start_room = most_of_a_token_shown + 1;

// Appends ch so that nothing the user gave can garble the message: bytes
// outside printable ASCII are escaped, as \x1b, and so are " and \.
void put_shown(message &m, int ch);

// Appends text quoted, escaped, and cut short after most_of_a_token_shown
// bytes.
void put_quoted(message &m, std::string_view text);

// How much of a name a message shows, its escapes counted: a long name is
// shortened in its middle to this, so that the reason after it still fits.
inline constexpr std::size_t most_of_a_name_shown = 160;

// Appends the name of a file or folder the user may have given: control
// bytes escaped, and shortened as most_of_a_name_shown says.
void put_name(message &m, std::string_view name);

// Says "kiv: FILE:LINE: reason" on standard error, without the line when it
// is 0 and without the file when there is none.
KIV_COLD void say(const char *file, std::uint64_t line,
		  std::string_view reason);

// What must be let go of before the run ends, or before anything that can
// stall, a failure's message among them: the result file's owner names it.
void let_go_first(void (*let_go)());

// Ends the run by the stop noted, by the same signal, once what must be let
// go of is.
[[noreturn]] KIV_COLD void end_by_stop();

// A stop noted since the run began to append ends it here.
inline void end_if_stopped()
{
	if (stop_signal() != 0)
		end_by_stop();
}

// Ends the run at once, past every buffer, so that nothing is written after
// a failure is reported: lets go, says it, and ends by a stop noted
// meanwhile, or with status 1.
[[noreturn]] KIV_COLD void fail(const char *file, std::uint64_t line,
				std::string_view reason);
[[noreturn]] KIV_COLD void out_of_memory();

// Fails with the system's reason, which is in errno, after what.
[[noreturn]] KIV_COLD void fail_system(const char *file,
				       std::string_view what = "");

// text.cpp: what the bytes of a text say
// ---------------------------------------

enum text_encoding { utf8, utf16_little, utf16_big };

// A byte-order mark, as Windows editors put one at the start of a file;
// text.cpp keeps the table of them.
struct byte_order_mark {
	std::string_view bytes;
	text_encoding encoding;
};
inline constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";

// The bytes of the longest mark: as many as tell any mark from the others.
inline constexpr std::size_t longest_mark = 3;

// The mark that the n bytes at p start with, or nullptr; unfinished is set
// when they are the start of one.
const byte_order_mark *mark_at_start(const char *p, std::size_t n,
				     bool &unfinished);

// What decode_utf16() did: the bytes of UTF-16 it took, those of UTF-8 it
// gave, and whether it stopped at a character that did not fit.
struct decoded {
	std::size_t used, written;
	bool full;
};

// Decodes the n bytes of UTF-16 at in into at most room bytes of UTF-8 at
// out, stopping before a character that does not fit.  An odd byte or a
// surrogate without its pair is U+FFFD, as UTF-8 has it; but a high
// surrogate or an odd byte at the end waits for more, unless at_end.
decoded decode_utf16(const char *in, std::size_t n, text_encoding encoding,
		     bool at_end, char *out, std::size_t room);

// The line ends among the n bytes at p: LF, CR LF and a lone CR, a CR
// counting only when no LF follows it; p[n] is read.
std::uint64_t line_ends(const char *p, std::size_t n);

// input.cpp: kiv_dane.txt, read twice whatever it is ----------------------

inline constexpr char input_name[] = "kiv_dane.txt";

// The input is read in blocks of this many bytes at most: a token longer
// than a block is read across two.
inline constexpr std::size_t block_room = std::size_t{1} << 16;

// The check reads the input to its end, or to the fault it finds, and
// counts its lines, so that a fault is told by its line; the run reads it
// again, and uses nothing of it that the check did not read.
enum class pass { checking, running };

// Opens the input, a file or a pipe, and fixes a file's end at its size
// now: nothing after it is read.  A pipe is kept in a copy as it is read,
// to be read again from there.
void open_input();

// Starts a pass from the input's first byte, past a byte-order mark.
void start_pass(pass which);

// What a read of a token found.
enum token { a_value, no_token, not_whole, out_of_range };

// Reads the next token into v: an optional sign and decimal digits, within
// 32 bits, ended by white space or the end of the input.
token read_value(std::int32_t &v);

// read_value() for the run, which also gives the sum of the squares of the
// value's digits, its first step, and its text as the outputs write it
// while it is at hand; empty when it is not plain decimal (+7, 007).  A
// span read otherwise than the check read it ends the run here, by
// input_changed().
token read_record(std::int32_t &v, std::int32_t &first_step,
		  std::string_view &shown);

// Whether the input is still as it was checked, once the result file is
// locked and before any line is appended: the file its name names, and,
// where the run waited or the file was written since it was opened, every
// byte the check read as it read it.
bool input_as_checked(bool waited);

// Ends the run: the input is not what was checked, and the message says
// how many lines were appended before that was found.
[[noreturn]] KIV_COLD void input_changed();

// Whether file is the input itself, by a link of either kind.
bool is_the_input(os_handle file);

// The line of the token read last, and of the input's last byte once all
// of it is read.
std::uint64_t line_of_token();
std::uint64_t line_of_last_byte();

// The line of the next byte other than white space, or 0 when there is none
// or looking for it would read a pipe further than the run will.
std::uint64_t line_of_more();

// Copies the start of the token read last to out, which has room for
// token_start_room bytes, and returns how many it copied.  It is read again, so
// nothing more is read of the input after.
std::size_t token_start(char *out);

// Fails when the copy of a pipe could not be kept: the run reads the copy.
void fail_unless_copy_kept();

// check.cpp: the input, checked whole before anything is written -----------

// What the check found: the line where more follows the counted values, or
// 0.
struct checked {
	std::uint64_t more_line;
};

// Reads the count and the starting values as the run will, and refuses the
// input at its first fault.
checked check_input();

// Says where more follows the counted values, if it does.
void note_what_follows(const checked &input, std::int32_t count);

// result.cpp: kiv_odp.txt, appended to under its lock ----------------------

inline constexpr char result_name[] = "kiv_odp.txt";

// Opens the result file and takes its lock, waiting its turn behind another
// run that holds it; true when it waited.
bool open_result();

// Appends the result line of b, whose decimal text is b_shown, in one write;
// what the system took of a line that failed is taken back.
void append_result(std::string_view b_shown, std::int32_t krrach);

// The lines this run has appended.
std::int64_t lines_appended();

// Unlocks and closes the result file, if it is open.
void let_go_of_result();

// walk.cpp: each record's trace, its walk worked out once ------------------

// A record's trace as the console shows it, and the terminal value its walk
// met.
struct traced {
	std::string_view trace;
	std::int32_t krrach;
};

// The trace of the starting value a, whose decimal text is a_shown and whose
// first step is first_step: valid until the next.
traced walk(std::string_view a_shown, std::int32_t a, std::int32_t first_step);

// console.cpp: standard output, a write a record ---------------------------

inline constexpr char console_name[] = "standard output";

// Shows a record's trace in one write.
void show_record(std::string_view trace);
