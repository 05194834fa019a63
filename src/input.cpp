// kiv_dane.txt, read twice whatever it is: checked, then run.  A regular
// file is read again from its start; a pipe, a FIFO or a terminal is read as
// it comes and kept in a copy, which the run reads.  Text saved as UTF-16
// is decoded into UTF-8 as it is read, so that what reads the input sees
// the same bytes either way; what reads it sees blocks, and a token read
// from them.

#include "kiv.h"

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <limits>

static os_handle start = no_handle;
static bool start_regular;

// An input that cannot be read twice, such as a pipe, is kept in a file of
// its own as it is read the first time, and read from there the second.
// The copy goes to the system block by block, so a full disk shows while
// the input is still being checked.
static const char *copy_folder;
static os_handle copy = no_handle;
static int copy_error; // why the copy could not be kept, or 0

static pass reading;

// The input as it was when opened, to tell after the lock whether it is
// still the input that was checked.
static file_facts opened_facts;

// Where the run stops reading: where the check's last value ended, and
// the byte after it when there was one then.  A token of the run that
// takes that byte in runs on past what was checked.
static std::uint64_t run_limit;
static bool run_limit_takes_byte_after;

// Where the next read of the input as it is stored begins, and whether a
// read has found its end.
static std::uint64_t stored_offset;
static bool stored_end;

// What was read of a UTF-16 input and not yet decoded.
static text_encoding encoding;
static const std::size_t undecoded_room = block_room;
static char *undecoded;
static std::size_t undecoded_len;

// block holds the input's text from block_offset on, and a NUL after it
// that stops a scan at its end; block_pos is the next to read.  Nothing is
// read past read_limit.  lines_before_block counts the line ends before it
// and last_byte_before_block is the byte just before it, or -1.  The block
// has value_room bytes more, so that the text of a value at its end can be
// moved as any other.
static char *block;
static std::size_t block_pos, block_len;
static std::uint64_t block_offset;
static std::uint64_t read_limit;
static std::uint64_t lines_before_block;
static int last_byte_before_block;

// Where the token read last begins, the first bytes of it when it began in
// an earlier block than the one at hand, and the text of the value read
// last while it is in the block at hand.  digest stands for every value
// read since the pass began.
static std::uint64_t token_offset;
static char token_head[token_start_room];
static std::size_t token_head_len;
static std::uint64_t token_head_offset =
    std::numeric_limits<std::uint64_t>::max();
static std::string_view value_text;
static std::uint64_t digest;

static void keep_in_copy(const char *p, std::size_t n)
{
	if (copy_error == 0 && write_all(copy, p, n) != n)
		copy_error = errno != 0 ? errno : EIO;
}

static bool reading_copy()
{
	return reading == pass::running && !start_regular;
}

static void fail_reading()
{
	fail_system(input_name, reading_copy() ? "reading its copy: " : "");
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
	if (!start_regular && !reading_copy()) {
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
		    read_at_retrying(reading_copy() ? copy : start,
				     stored_offset + took, p + took, n - took);
		if (got < 0)
			fail_reading();
		took += static_cast<std::size_t>(got);
	}
	stored_offset += took;
	stored_end = took < n;
	return took;
}

// Decodes what has been read of a UTF-16 input into at most room bytes at
// out, reading more until some is decoded, the input ends, or the next
// character does not fit.
static std::size_t read_decoded(char *out, std::size_t room)
{
	for (;;) {
		const decoded d = decode_utf16(undecoded, undecoded_len,
					       encoding, stored_end, out, room);
		undecoded_len -= d.used;
		std::memmove(undecoded, undecoded + d.used, undecoded_len);
		if (d.written > 0 || stored_end || d.full)
			return d.written;
		undecoded_len += read_stored(undecoded + undecoded_len,
					     undecoded_room - undecoded_len);
	}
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
	const bool counting = reading == pass::checking;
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

// Puts the input at its first byte, past one byte-order mark: after UTF-16's
// the rest is decoded, and a UTF-8 mark saved again as UTF-16 (iconv keeps
// it) is U+FEFF after it, skipped with it.  A read that gives only the start
// of a mark is followed by another.
static void begin_input()
{
	stored_offset = 0;
	stored_end = false;
	encoding = utf8;
	block_offset = block_len = 0;
	lines_before_block = 0;
	last_byte_before_block = -1;
	digest = 0;
	fill_block();
	bool unfinished;
	const byte_order_mark *mark =
	    mark_at_start(block, block_len, unfinished);
	while (mark == nullptr && unfinished && !stored_end) {
		block_len +=
		    read_stored(block + block_len, longest_mark - block_len);
		block[block_len] = '\0';
		mark = mark_at_start(block, block_len, unfinished);
	}
	if (mark == nullptr)
		return;
	if (mark->encoding == utf8) {
		block_pos = mark->bytes.size();
		return;
	}
	encoding = mark->encoding;
	if (undecoded == nullptr &&
	    (undecoded = static_cast<char *>(std::malloc(undecoded_room))) ==
		nullptr)
		out_of_memory();
	undecoded_len = block_len - mark->bytes.size();
	std::memcpy(undecoded, block + mark->bytes.size(), undecoded_len);
	block_len = read_decoded(block, block_room_left());
	block[block_len] = '\0';
	if (block_len >= utf8_mark.size() &&
	    std::memcmp(block, utf8_mark.data(), utf8_mark.size()) == 0)
		block_pos = utf8_mark.size();
}

void open_input()
{
	block = static_cast<char *>(std::malloc(block_room + value_room));
	if (block == nullptr)
		out_of_memory();
	start = open_to_read(input_name, start_regular);
	if (start == no_handle ||
	    (start_regular && !facts_of(start, opened_facts)))
		fail_system(input_name);
	if (!start_regular) {
		errno = 0;
		copy_folder = temporary_folder();
		if ((copy = open_temporary(copy_folder)) == no_handle)
			copy_error = errno != 0 ? errno : EIO;
	}
}

void start_pass(pass which)
{
	reading = which;
	read_limit = which == pass::checking
			 ? std::numeric_limits<std::uint64_t>::max()
			 : run_limit;
	begin_input();
}

void end_check()
{
	run_limit_takes_byte_after = block_pos < block_len;
	run_limit = block_offset + block_pos + run_limit_takes_byte_after;
}

static bool same_file(const file_facts &one, const file_facts &other)
{
	return one.index != 0 && one.volume == other.volume &&
	       one.index == other.index;
}

bool is_the_input(os_handle file)
{
	file_facts input, other;
	if (!facts_of(start, input) || !facts_of(file, other))
		fail_system(input_name);
	return same_file(input, other);
}

// Whether standard output or standard error is the input itself; one that
// is closed is not.
static bool written_by_kiv(const file_facts &input)
{
	for (os_handle output : {standard_output(), standard_error()}) {
		file_facts facts;
		if (facts_of(output, facts) && same_file(facts, input))
			return true;
	}
	return false;
}

bool input_as_checked()
{
	if (!start_regular)
		return true; // the run reads kiv's own copy
	bool named;
	file_facts now;
	if (!same_file(start, input_name, named) || !facts_of(start, now))
		fail_system(input_name);
	if (!named)
		return false;
	if (written_by_kiv(now))
		return now.size >= opened_facts.size;
	return now.size == opened_facts.size &&
	       now.modified == opened_facts.modified;
}

// The next byte of the input, or -1 at its end.
static int next_byte()
{
	if (block_pos == block_len && !fill_block())
		return -1;
	return static_cast<unsigned char>(block[block_pos++]);
}

std::uint64_t values_digest()
{
	return digest;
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

std::uint64_t line_of_token()
{
	return line_of(token_offset);
}

std::uint64_t line_of_last_byte()
{
	const bool line_end_last =
	    last_byte_before_block == '\n' || last_byte_before_block == '\r';
	return 1 + lines_before_block - (line_end_last ? 1 : 0);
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

// Reads the next block inside a token, keeping the token's first bytes for
// a message; false at the end of the input.
static bool next_block_in_token()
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
	return fill_block();
}

// The scan of a token, the hottest loop of a run, on a pointer and an end
// of its own, kept in registers: a block's NUL stops each loop at its end.
// The run's scan also sums the squares of the digits as it reads them: the
// first step of the value's walk.
template <bool summing>
static token scan_value(std::int32_t &v, std::int32_t &squares)
{
	const char *p = block + block_pos, *end = block + block_len;
	// Both go on at the start of the block read, an empty one at the
	// input's end.
	const auto next = [&](bool (*read)()) {
		const bool more = read();
		p = block;
		end = block + block_len;
		return more;
	};
	do
		while (is_space(*p))
			++p;
	while (p == end && next(fill_block));
	if (p == end) {
		block_pos = block_len;
		return no_token;
	}

	const char *const begin = p;
	token_offset = block_offset + static_cast<std::size_t>(p - block);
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
				sum += digit * digit;
		}
		significant += static_cast<std::size_t>(p - run);
	} while (p == end && next(next_block_in_token));
	block_pos = static_cast<std::size_t>(p - block);
	if (p == end) {
		if (block_offset == read_limit && run_limit_takes_byte_after)
			return past_the_check;
	} else if (!is_space(*p)) {
		return not_whole;
	}
	if (!digits)
		return not_whole;
	if (significant > 10 || magnitude > limit)
		return out_of_range;

	const auto value = static_cast<std::int64_t>(magnitude);
	v = static_cast<std::int32_t>(negative ? -value : value);
	squares = static_cast<std::int32_t>(sum);
	value_text =
	    std::string_view(begin, static_cast<std::size_t>(p - begin));
	digest = (digest ^ static_cast<std::uint32_t>(v)) * 1099511628211u;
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
	const bool plain = found == a_value && token_offset >= block_offset &&
			   value_text[0] != '+' &&
			   value_text[value_text[0] == '-'] != '0';
	shown = plain ? value_text : std::string_view();
	return found;
}

std::uint64_t line_of_more()
{
	if (!start_regular)
		return 0;
	for (const char *p = block + block_pos;; p = block) {
		while (is_space(*p))
			++p;
		if (p != block + block_len)
			return line_of(block_offset +
				       static_cast<std::size_t>(p - block));
		if (!fill_block())
			return 0;
	}
}

[[noreturn]] KIV_COLD static void fail_to_keep_copy()
{
	errno = copy_error;
	message m;
	m << "keeping a copy in ";
	put_name(m, copy_folder);
	fail_system(input_name, m << ": ");
}

void fail_unless_copy_kept()
{
	if (copy_error != 0)
		fail_to_keep_copy();
}

// The token's start is taken from what was kept of it when it began in an
// earlier block.
std::size_t token_start(char *out)
{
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
	std::size_t len = 0;
	for (int ch = next(); ch >= 0 && !is_space(static_cast<char>(ch)) &&
			      len < token_start_room;
	     ch = next())
		out[len++] = static_cast<char>(ch);
	return len;
}
