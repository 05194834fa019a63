// What kiv's files offer one another, under the name of each, in the order
// of the story main.cpp tells.  Each file keeps its own state; nothing here
// can be changed from outside the file that owns it, but through the calls
// it offers.
#pragma once

#include "platform.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The formatting every output shares: inline, being in every record's path.

// The decimal text of a value, and how much room it is given: more than the
// eleven bytes of any 32-bit value, so that it can be moved in one copy of
// value_room bytes where a copy of its length alone would be a call.
const std::size_t value_room = 16;

// Writes v in decimal at p and returns the end of what it wrote.
inline char *put_decimal(char *p, std::int32_t v)
{
	return std::to_chars(p, p + value_room, v).ptr;
}

inline char *put_text(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), text.size());
	return p + text.size();
}

// put_text(p, text) for the decimal text of a value: the text and the place
// it goes to must both have value_room bytes.
inline char *put_value(char *p, std::string_view text)
{
	std::memcpy(p, text.data(), value_room);
	return p + text.size();
}

// The room a line end takes, and is moved in: one or two bytes, with the NUL
// after a lone LF making two to copy.
const std::size_t line_end_room = 2;

inline char *put_line_end(char *p)
{
	std::memcpy(p, line_end.data(), line_end_room);
	return p + line_end.size();
}

// say.cpp: writing whole, and saying what went wrong -------------------------

// Writes the n bytes at p to file, at its end when append is set, and
// returns how many the system took: all n, or fewer when it failed, errno
// saying why.
std::size_t write_all(os_handle file, const char *p, std::size_t n,
		      bool append = false);

// read_at(), but for a read cut short by a signal, which is tried again.
long long read_at_retrying(os_handle file, std::uint64_t offset, char *p,
			   std::size_t n);

// A message, built in place: when it is said, there may be no memory to
// spare.  What does not fit is left out.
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
const std::size_t most_of_a_token_shown = 32;

// Appends ch so that nothing the user gave can garble the message: bytes
// outside printable ASCII are escaped, as \x1b, and so are " and \.
void put_shown(message &m, int ch);

// Appends text quoted, escaped, and cut short after most_of_a_token_shown
// bytes.
void put_quoted(message &m, std::string_view text);

// Appends the name of a file or folder the user may have given: control
// bytes escaped, and a long name shortened in its middle, so that the
// reason after it still fits.
void put_name(message &m, std::string_view name);

// Says "kiv: FILE:LINE: reason" on standard error, without the line when it
// is 0 and without the file when there is none.
void say(const char *file, std::uint64_t line, std::string_view reason);

// What must be let go of before the run ends, or before anything that can
// stall, a failure's message among them: the result file's owner names it.
void let_go_first(void (*let_go)());

// A stop noted since the run began to append ends it here, by the same
// signal, once what must be let go of is.
void end_if_stopped();

// Ends the run at once, past every buffer, so that nothing is written after
// a failure is reported: lets go, says it, and ends by a stop noted
// meanwhile, or with status 1.
[[noreturn]] void fail(const char *file, std::uint64_t line,
		       std::string_view reason);
[[noreturn]] void out_of_memory();

// Fails with the system's reason, which is in errno, after what.
[[noreturn]] void fail_system(const char *file, std::string_view what = "");

// text.cpp: what the bytes of a text say
// ---------------------------------------

enum text_encoding { utf8, utf16_little, utf16_big };

// The byte-order marks that Windows editors put at the start of a file.
struct byte_order_mark {
	std::string_view bytes;
	text_encoding encoding;
};
inline constexpr byte_order_mark byte_order_marks[] = {
    {"\xEF\xBB\xBF", utf8},
    {"\xFF\xFE", utf16_little},
    {"\xFE\xFF", utf16_big},
};
inline constexpr std::string_view utf8_mark = byte_order_marks[0].bytes;
const std::size_t longest_mark = 3;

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

// The check reads the input to its end, or to the fault it finds, and
// counts its lines, so that a fault is told by its line; the run reads it
// again, no further than the check did and one byte more.
enum class pass { checking, running };

// Opens the input, a file or a pipe; a pipe is kept in a copy as it is
// read, to be read again from there.
void open_input();

// Starts a pass from the input's first byte, past a byte-order mark; the run
// reads no further than limit, and no further than the input's end as it
// is now.
void start_pass(pass which, std::uint64_t limit = 0);

// What read_value() found.
enum token { a_value, no_token, not_whole, out_of_range };

// Reads the next token into v: an optional sign and decimal digits, within
// 32 bits, ended by white space or the end of the input.
token read_value(std::int32_t &v);

// The text of the value read last, as the outputs write it, while it is
// still at hand; empty when it is not plain decimal (+7, 007).
std::string_view plain_value_text();

// How far the input has been read, and a digest of every value read since
// the pass began.
std::uint64_t input_offset();
std::uint64_t values_digest();

// The line of the token read last, and of the input's last byte once all
// of it is read.
std::uint64_t line_of_token();
std::uint64_t line_of_last_byte();

// The line of the next byte other than white space, or 0 when there is none
// or looking for it would read a pipe further than the run will.
std::uint64_t line_of_more();

// Appends the token read last, quoted as put_quoted() does.  It is read
// again, so nothing more is read of the input after.
void put_quoted_token(message &m);

// Fails when the copy of a pipe could not be kept: the run reads the copy.
void fail_unless_copy_kept();

// check.cpp: the input, checked whole before anything is written -----------

// What the check found: how far it read, the digest of the values it read,
// and the line where more follows the counted values, or 0.
struct checked {
	std::uint64_t length, digest, more_line;
};

// Reads the count and the starting values as the run will, and refuses the
// input at its first fault.
checked check_input();

// Says where more follows the counted values, if it does.
void note_what_follows(const checked &input, std::int32_t count);

// result.cpp: kiv_odp.txt, appended to under its lock ----------------------

inline constexpr char result_name[] = "kiv_odp.txt";

// The bytes between a result line's value and its terminal value.
inline constexpr std::string_view result_separator = " | ";

// Opens the result file and takes its lock, waiting its turn behind another
// run that holds it.
void open_result();

// Appends the result line of b, whose decimal text is b_shown, in one write;
// what the system took of a line that failed is taken back.
void append_result(std::string_view b_shown, std::int32_t krrach);

// Unlocks and closes the result file, if it is open.
void let_go_of_result();

// walk.cpp: each value's walk, worked out once ----------------------------

// The longest walk shown after a first step: 18 lines of at most three
// digits.
const std::size_t walk_room = 18 * (3 + 2);

// Takes a through its walk, by step, and one step past its terminal value,
// which it returns; steps is set to what the console shows of the walk
// after a's own line.
std::int32_t walk(std::int32_t &a, std::string_view &steps,
		  std::int32_t (*step)(std::int32_t));

// console.cpp: standard output, a write a record ---------------------------

inline constexpr char console_name[] = "standard output";

// Keeps a line of a value's decimal text, and bytes as they are, to be
// written by console_flush().
void console_value_line(std::string_view text);
void console_put(std::string_view bytes);
void console_flush();
