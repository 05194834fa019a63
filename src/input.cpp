// kiv_dane.txt, read twice whatever it is: checked, then run.  A regular
// file is read again from its start; a pipe, a FIFO or a terminal is read as
// it comes and kept in a copy, which the run reads.  Text saved as UTF-16
// is decoded into UTF-8 as it is read, so that what reads the input sees
// the same bytes either way; what reads it sees blocks, and a token read
// from them.
//
// One rule keeps the run to what was checked: the run uses no byte of a
// regular input that the check did not read, and learns of any difference
// before it appends the line of a value that those bytes make.  The input's
// end is fixed at its size when it is opened, before kiv writes anything
// anywhere, and neither pass reads past it, so that nothing kiv appends to
// its own input is ever read.  The check keeps a fingerprint of each span of
// the input it reads, under a key drawn afresh for each run, and the run
// holds each span it reads against its fingerprint before any byte of it
// reaches a value: a value across a span's edge waits for the next span's.

#include "kiv.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace
{

// A span's fingerprint: NH, the hash of UMAC, over its bytes as pairs of
// 64-bit words, each word added to a key word of its place and each pair's
// product summed in 128 bits.  Two different spans of the same length share
// a fingerprint under at most 2^-64 of the keys, so no bytes chosen without
// the key pass for others; and it takes a multiplication every 16 bytes.
__extension__ typedef unsigned __int128 fingerprint;

inline constexpr std::size_t fingerprinted_at_once = 16;
static_assert(block_room % fingerprinted_at_once == 0);

// The key words that the fingerprint of n bytes takes: two a pair of words.
constexpr std::size_t key_words_for(std::uint64_t n)
{
	return static_cast<std::size_t>(
	    2 * ((n + fingerprinted_at_once - 1) / fingerprinted_at_once));
}

// The key: the words a whole span takes, made from a seed that the system
// gives afresh for each run.
inline constexpr std::size_t key_words = key_words_for(block_room);

// What a pass reads and where it stands, begun afresh by start_pass(): each
// member zero but where it says otherwise.
struct pass_state {
	pass which;

	// Where the next read of the input as it is stored begins, whether a
	// read has found its end, and the spans of a file read so far.
	std::uint64_t stored_offset;
	bool stored_end;
	std::size_t spans_read;

	// What was read of a UTF-16 input and not yet decoded.
	text_encoding encoding;
	std::size_t undecoded_len;

	// The block holds the input's text from block_offset on, and a NUL
	// after it that stops a scan at its end; block_pos is the next byte to
	// read.  lines_before_block counts the line ends before it, and
	// last_byte_before_block is the byte just before it, or -1.
	std::size_t block_pos, block_len;
	std::uint64_t block_offset;
	std::uint64_t lines_before_block;
	int last_byte_before_block = -1;

	// Where the token read last begins, the first bytes of it when it
	// began in an earlier block than the one at hand, and the text of the
	// value read last while it is in the block at hand.
	std::uint64_t token_offset;
	char token_head[token_start_room];
	std::size_t token_head_len;
	std::uint64_t token_head_offset =
	    std::numeric_limits<std::uint64_t>::max();
	std::string_view value_text;
};

// The input as opened, which both passes read: zero until it is opened.
struct input_file {
	os_handle start;
	bool regular;

	// A regular input: how it was when opened, to tell after the lock
	// whether the name still names it, and where both passes end.
	file_facts opened;
	std::uint64_t end;

	// The fingerprint of each span the check read, room for every span of
	// the file as opened, and the key.
	fingerprint *spans;
	std::size_t spans_checked, spans_room;
	std::uint64_t key[key_words];

	// An input that cannot be read twice, such as a pipe, is kept in a
	// file of its own as it is read the first time, and read from there
	// the second.  The copy goes to the system block by block, so a full
	// disk shows while the input is still being checked.
	const char *copy_folder;
	os_handle copy;
	int copy_error; // why the copy could not be kept, or 0

	// The block has room for a value's text at its end to be moved in
	// pieces as any other, and for the NUL after it.  A UTF-16
	// input's bytes wait in undecoded, a span and the start of a
	// character that a span's end cut.
	char *block;
	char *undecoded;
};

} // namespace

// The most of a UTF-16 character that its decoder waits on: a high
// surrogate and an odd byte.
static const std::size_t longest_unfinished = 3;
static const std::size_t undecoded_room = block_room + longest_unfinished;

static constexpr std::size_t block_room_in_pieces =
    room_in_pieces(block_room + 1);

static input_file in;
static pass_state now;

static std::uint64_t splitmix64(std::uint64_t &state)
{
	std::uint64_t z = state += 0x9E3779B97F4A7C15u;
	z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
	z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
	return z ^ (z >> 31);
}

static std::uint64_t word_at(const char *p)
{
	std::uint64_t word;
	std::memcpy(&word, p, sizeof word);
	return word;
}

static fingerprint fingerprint_of(const char *p, std::size_t n)
{
	fingerprint sum = 0;
	const std::uint64_t *key = in.key;
	const auto add = [&sum, &key](const char *at) {
		sum += static_cast<fingerprint>(word_at(at) + key[0]) *
		       (word_at(at + 8) + key[1]);
		key += 2;
	};
	const char *const whole_end =
	    p + n / fingerprinted_at_once * fingerprinted_at_once;
	for (; p != whole_end; p += fingerprinted_at_once)
		add(p);
	if (n % fingerprinted_at_once != 0) {
		// The spans held against each other are of one length.
		char last[fingerprinted_at_once] = {};
		std::memcpy(last, p, n % fingerprinted_at_once);
		add(last);
	}
	return sum;
}

[[noreturn]] KIV_COLD static void fail_to_draw_key()
{
	fail_system(input_name, "a key for its fingerprints: ");
}

static void keep_in_copy(const char *p, std::size_t n)
{
	if (in.copy_error == 0 && write_all(in.copy, p, n) != n)
		in.copy_error = errno != 0 ? errno : EIO;
}

static bool reading_copy()
{
	return now.which == pass::running && !in.regular;
}

[[noreturn]] KIV_COLD static void fail_reading()
{
	fail_system(input_name, reading_copy() ? "reading its copy: " : "");
}

// The check takes the fingerprint of each span it reads of a regular input,
// and the run holds each it reads against it, the nth against the nth: a
// span the check did not read or read otherwise ends the run before any
// byte of it is used.  NH holds spans of one length against each other,
// which a span read short is not: its read has ended the run.
static void fingerprint_span(const char *p, std::size_t took)
{
	const std::size_t span = now.spans_read++;
	if (now.which == pass::checking) {
		// Room was made at the open for a span a block_room of the
		// file's size, and one more: more than that is no longer it.
		if (span == in.spans_room)
			input_changed();
		in.spans[span] = fingerprint_of(p, took);
		in.spans_checked = now.spans_read;
		return;
	}
	if (span >= in.spans_checked ||
	    fingerprint_of(p, took) != in.spans[span])
		input_changed();
}

// Reads at most n bytes of the input as it is stored into p: of a pipe what
// a read gives, 0 at its end; of a file as much as it holds, up to its end
// as fixed when it was opened, a span at most.  Spans are block_room bytes
// from the file's start whatever reads them, the UTF-16 decoder among them,
// so that every pass reads the same spans.
static std::size_t read_stored(char *p, std::size_t n)
{
	if (now.stored_end || n == 0)
		return 0;
	if (!in.regular && !reading_copy()) {
		const long long got = read_from_retrying(in.start, p, n);
		if (got < 0)
			fail_reading();
		const auto took = static_cast<std::size_t>(got);
		now.stored_end = took == 0;
		keep_in_copy(p, took);
		return took;
	}
	const std::uint64_t offset = now.stored_offset;
	const std::size_t span = n < block_room ? n : block_room;
	const std::uint64_t left = in.regular ? in.end - offset : span;
	const std::size_t want =
	    left < span ? static_cast<std::size_t>(left) : span;
	std::size_t took = 0;
	long long got = 1;
	while (took < want && got > 0) {
		got = read_at_retrying(in.regular ? in.start : in.copy,
				       offset + took, p + took, want - took);
		if (got < 0)
			fail_reading();
		took += static_cast<std::size_t>(got);
	}
	// A file that gives less than its end as fixed at the open holds is
	// no longer as it was.
	if (in.regular && took < want)
		input_changed();
	if (in.regular)
		fingerprint_span(p, took);
	now.stored_offset += took;
	now.stored_end =
	    took < want || (in.regular && now.stored_offset == in.end);
	return took;
}

// Decodes what has been read of a UTF-16 input into at most room bytes at
// out, reading more until some is decoded, the input ends, or the next
// character does not fit.  Only the start of a character waits undecoded
// when more is read, so a span has room after it.
static std::size_t read_decoded(char *out, std::size_t room)
{
	for (;;) {
		const decoded d =
		    decode_utf16(in.undecoded, now.undecoded_len, now.encoding,
				 now.stored_end, out, room);
		now.undecoded_len -= d.used;
		std::memmove(in.undecoded, in.undecoded + d.used,
			     now.undecoded_len);
		if (d.written > 0 || now.stored_end || d.full)
			return d.written;
		now.undecoded_len +=
		    read_stored(in.undecoded + now.undecoded_len,
				undecoded_room - now.undecoded_len);
	}
}

static bool fill_block()
{
	// Only the check says where in the input a fault is.
	const bool counting = now.which == pass::checking;
	char *const block = in.block;
	const bool after_cr =
	    now.block_len > 0 && block[now.block_len - 1] == '\r';
	if (counting)
		now.lines_before_block += line_ends(block, now.block_len);
	if (now.block_len > 0)
		now.last_byte_before_block =
		    static_cast<unsigned char>(block[now.block_len - 1]);
	now.block_offset += now.block_len;
	now.block_pos = 0;
	now.block_len = now.encoding == utf8 ? read_stored(block, block_room)
					     : read_decoded(block, block_room);
	block[now.block_len] = '\0';
	if (counting && after_cr && block[0] == '\n')
		--now.lines_before_block; // the LF ends the line the CR did
	return now.block_len > 0;
}

// Puts the input at its first byte, past one byte-order mark: after UTF-16's
// the rest is decoded, and a UTF-8 mark saved again as UTF-16 (iconv keeps
// it) is U+FEFF after it, skipped with it.  A pipe's read that gives only
// the start of a mark is followed by another; a file's first span is read
// whole.
static void begin_input()
{
	char *const block = in.block;
	fill_block();
	bool unfinished;
	const byte_order_mark *mark =
	    mark_at_start(block, now.block_len, unfinished);
	while (mark == nullptr && unfinished && !now.stored_end) {
		now.block_len += read_stored(block + now.block_len,
					     longest_mark - now.block_len);
		block[now.block_len] = '\0';
		mark = mark_at_start(block, now.block_len, unfinished);
	}
	if (mark == nullptr)
		return;
	if (mark->encoding == utf8) {
		now.block_pos = mark->bytes.size();
		return;
	}
	now.encoding = mark->encoding;
	if (in.undecoded == nullptr &&
	    (in.undecoded = static_cast<char *>(std::malloc(undecoded_room))) ==
		nullptr)
		out_of_memory();
	now.undecoded_len = now.block_len - mark->bytes.size();
	std::memcpy(in.undecoded, block + mark->bytes.size(),
		    now.undecoded_len);
	now.block_len = read_decoded(block, block_room);
	block[now.block_len] = '\0';
	if (now.block_len >= utf8_mark.size() &&
	    std::memcmp(block, utf8_mark.data(), utf8_mark.size()) == 0)
		now.block_pos = utf8_mark.size();
}

void open_input()
{
	in.block = static_cast<char *>(std::malloc(block_room_in_pieces));
	if (in.block == nullptr)
		out_of_memory();
	in.start = open_to_read_retrying(input_name, in.regular);
	if (in.start == no_handle ||
	    (in.regular && !facts_of(in.start, in.opened)))
		fail_system(input_name);
	if (in.regular) {
		in.end = static_cast<std::uint64_t>(in.opened.size);
		// Room for a fingerprint a span, made once: no file of this
		// size has more spans.
		const std::uint64_t spans = in.end / block_room + 1;
		if (spans > std::numeric_limits<std::size_t>::max() /
				sizeof *in.spans ||
		    (in.spans = static_cast<fingerprint *>(
			 std::malloc(static_cast<std::size_t>(spans) *
				     sizeof *in.spans))) == nullptr)
			out_of_memory();
		in.spans_room = static_cast<std::size_t>(spans);
		std::uint64_t seed;
		if (!random_seed(seed))
			fail_to_draw_key();
		// As many words as the first span takes, which no other
		// exceeds.
		const std::size_t words =
		    key_words_for(in.end < block_room ? in.end : block_room);
		for (std::size_t i = 0; i < words; ++i)
			in.key[i] = splitmix64(seed);
		return;
	}
	errno = 0;
	in.copy_folder = temporary_folder();
	if (in.copy_folder == nullptr ||
	    (in.copy = open_temporary(in.copy_folder)) == no_handle)
		in.copy_error = errno != 0 ? errno : EIO;
}

void start_pass(pass which)
{
	now = pass_state{};
	now.which = which;
	begin_input();
}

bool is_the_input(os_handle file)
{
	file_facts input, other;
	if (!facts_of(in.start, input) || !facts_of(file, other))
		fail_system(input_name);
	return same_file(input, other);
}

// Where the size and time say nothing was written since the check, a run
// that did not wait holds each span against its fingerprint as it reads
// it.  Where they cannot tell kiv's own bytes past the end from another
// writer's, or the run waited, every span the check read is held against
// its fingerprint now, before the first line.
bool input_as_checked(bool waited)
{
	if (!in.regular)
		return true; // the run reads kiv's own copy
	bool named;
	file_facts facts;
	if (!same_file(in.start, input_name, named) ||
	    !facts_of(in.start, facts))
		fail_system(input_name);
	if (!named)
		return false;
	if (!waited && facts.size == in.opened.size &&
	    facts.modified == in.opened.modified)
		return true;
	now = pass_state{};
	now.which = pass::running;
	for (std::size_t span = 0; span < in.spans_checked; ++span)
		read_stored(in.block, block_room);
	return true;
}

[[noreturn]] void input_changed()
{
	const std::int64_t lines = lines_appended();
	message m;
	m << "changed while kiv was running; " << lines
	  << (lines == 1 ? " result line appended" : " result lines appended");
	fail(input_name, 0, m);
}

// The next byte of the input, or -1 at its end; of a pipe, the next byte
// read already, or -1: a writer that keeps it open may send no more.
static int next_byte()
{
	if (now.block_pos == now.block_len && (!in.regular || !fill_block()))
		return -1;
	return static_cast<unsigned char>(in.block[now.block_pos++]);
}

// The line of the byte at offset, which lies in the block at hand or in
// the token that reaches into it, which no line end is part of.
static std::uint64_t line_of(std::uint64_t offset)
{
	return 1 + now.lines_before_block +
	       (offset < now.block_offset
		    ? 0
		    : line_ends(in.block, static_cast<std::size_t>(
					      offset - now.block_offset)));
}

std::uint64_t line_of_token()
{
	return line_of(now.token_offset);
}

std::uint64_t line_of_last_byte()
{
	const bool line_end_last = now.last_byte_before_block == '\n' ||
				   now.last_byte_before_block == '\r';
	return 1 + now.lines_before_block - (line_end_last ? 1 : 0);
}

// White space as the C locale has it: blank, \t, \n, \v, \f and \r, told by
// a table, so that a scan takes one load a byte.
struct space_table {
	bool space[256] = {};

	constexpr space_table()
	{
		space[static_cast<unsigned char>(' ')] = true;
		for (unsigned char ch = '\t'; ch <= '\r'; ++ch)
			space[ch] = true;
	}
};
static constexpr space_table spaces;

static bool is_space(char ch)
{
	return spaces.space[static_cast<unsigned char>(ch)];
}

static bool is_digit(char ch)
{
	return ch >= '0' && ch <= '9';
}

// The step of a value of one digit, for each digit: a value's first step is
// the sum of its digits'.
static constexpr struct digit_square_table {
	unsigned of[10] = {};

	constexpr digit_square_table()
	{
		for (std::int32_t digit = 0; digit < 10; ++digit)
			of[digit] = static_cast<unsigned>(rozkladIsuma(digit));
	}
} digit_squares;

// Reads the next block inside a token, keeping the token's first bytes for
// a message; false at the end of the input.
static bool next_block_in_token()
{
	if (now.token_head_offset != now.token_offset) {
		now.token_head_offset = now.token_offset;
		now.token_head_len = 0;
	}
	const char *const block = in.block;
	const char *from = now.token_offset < now.block_offset
			       ? block
			       : block + (now.token_offset - now.block_offset);
	while (from < block + now.block_len &&
	       now.token_head_len < sizeof now.token_head)
		now.token_head[now.token_head_len++] = *from++;
	return fill_block();
}

// The scan of a token, the hottest loop of a run, on a pointer and an end
// of its own, kept in registers: a block's NUL stops each loop at its end.
// The run's scan also sums the squares of the digits as it reads them: the
// first step of the value's walk.
template <bool summing>
static token scan_value(std::int32_t &v, std::int32_t &squares)
{
	const char *const block = in.block;
	const char *p = block + now.block_pos, *end = block + now.block_len;
	// Both go on at the start of the block read, an empty one at the
	// input's end.
	const auto next = [&](bool (*read)()) {
		const bool more = read();
		p = block;
		end = block + now.block_len;
		return more;
	};
	do
		while (is_space(*p))
			++p;
	while (p == end && next(fill_block));
	if (p == end) {
		now.block_pos = now.block_len;
		return no_token;
	}

	const char *const begin = p;
	now.token_offset =
	    now.block_offset + static_cast<std::size_t>(p - block);
	const bool negative = *p == '-';
	const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
	if ((*p == '-' || *p == '+') && ++p == end)
		next(next_block_in_token);
	const bool digits = is_digit(*p);
	// Leading zeros add nothing, and past them more than ten digits are
	// out of range whatever they are: so the magnitude is summed without
	// a limit, and the digits counted.
	do
		while (*p == '0')
			++p;
	while (p == end && next(next_block_in_token));
	std::uint64_t magnitude = 0, significant = 0;
	unsigned sum = 0;
	do {
		const char *const run = p;
		for (unsigned digit;
		     (digit = static_cast<unsigned char>(*p) - 48u) <= 9; ++p) {
			magnitude = magnitude * 10 + digit;
			if (summing)
				sum += digit_squares.of[digit];
		}
		significant += static_cast<std::size_t>(p - run);
	} while (p == end && next(next_block_in_token));
	now.block_pos = static_cast<std::size_t>(p - block);
	if (p != end && !is_space(*p))
		return not_whole;
	if (!digits)
		return not_whole;
	if (significant > 10 || magnitude > limit)
		return out_of_range;

	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
	squares = static_cast<std::int32_t>(sum);
	now.value_text =
	    std::string_view(begin, static_cast<std::size_t>(p - begin));
	return a_value;
}

token read_value(std::int32_t &v)
{
	std::int32_t unsummed;
	return scan_value<false>(v, unsummed);
}

token read_record(std::int32_t &v, std::int32_t &first_step,
		  std::string_view &shown)
{
	const token found = scan_value<true>(v, first_step);
	// Its start is gone with its block when it began in an earlier one.
	const std::string_view text = now.value_text;
	const bool plain = found == a_value &&
			   now.token_offset >= now.block_offset &&
			   text[0] != '+' && text[text[0] == '-'] != '0';
	shown = plain ? text : std::string_view();
	return found;
}

std::uint64_t line_of_more()
{
	if (!in.regular)
		return 0;
	for (const char *p = in.block + now.block_pos;; p = in.block) {
		while (is_space(*p))
			++p;
		if (p != in.block + now.block_len)
			return line_of(now.block_offset +
				       static_cast<std::size_t>(p - in.block));
		if (!fill_block())
			return 0;
	}
}

[[noreturn]] KIV_COLD static void fail_to_keep_copy()
{
	errno = in.copy_error;
	message m;
	m << "keeping a copy";
	if (in.copy_folder != nullptr) {
		m << " in ";
		put_name(m, in.copy_folder);
	}
	fail_system(input_name, m << ": ");
}

void fail_unless_copy_kept()
{
	if (in.copy_error != 0)
		fail_to_keep_copy();
}

// The token's start is taken from what was kept of it when it began in an
// earlier block; of a pipe, it is shown as far as it was read.
std::size_t token_start(char *out)
{
	std::size_t from_head = 0;
	if (now.token_offset < now.block_offset)
		now.block_pos = 0;
	else
		now.block_pos = static_cast<std::size_t>(now.token_offset -
							 now.block_offset);
	const bool head = now.token_head_offset == now.token_offset;
	const auto next = [&] {
		return head && from_head < now.token_head_len
			   ? static_cast<unsigned char>(
				 now.token_head[from_head++])
			   : next_byte();
	};
	std::size_t len = 0;
	for (int ch = next(); ch >= 0 && !is_space(static_cast<char>(ch)) &&
			      len < token_start_room;
	     ch = next())
		out[len++] = static_cast<char>(ch);
	return len;
}
