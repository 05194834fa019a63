// The pure parts of kiv, called directly, with no process: the decoder of
// UTF-16, the byte-order marks, the line counter, the walks and how a
// message shows what the user gave.  The edges are taken from the named
// sizes and limits themselves, so that a change of one moves its cases.  A
// plain program, built natively and for Windows (run under wine by the suite):
// prints each case that differs, and exits with 1 if any does.
//
// usage: units

#include "../src/kiv.h"
#include "formats.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

int differ = 0;

void expect(bool holds, const std::string &what)
{
	if (!holds) {
		std::printf("differs: %s\n", what.c_str());
		++differ;
	}
}

// UTF-16 units in either byte order, and one odd byte after them if odd is
// not empty.
std::string units(const std::vector<unsigned> &codes, bool little,
		  const std::string &odd = "")
{
	std::string out;
	for (unsigned unit : codes) {
		const char low = static_cast<char>(unit & 0xFF);
		const char high = static_cast<char>(unit >> 8);
		out += little ? std::string{low, high} : std::string{high, low};
	}
	return out + odd;
}

void decoder()
{
	const std::string fffd = "\xEF\xBF\xBD";
	struct {
		const char *name;
		std::vector<unsigned> codes;
		std::string odd;
		bool at_end;
		std::size_t room;
		std::string out;
		std::size_t left; // bytes not used
		bool full;
	} cases[] = {
	    {"Ascii", {'2', ' ', '7'}, "", false, 64, "2 7", 0, false},
	    {"TwoAndThreeBytes",
	     {0xE9, 0x20AC},
	     "",
	     false,
	     64,
	     "\xC3\xA9\xE2\x82\xAC",
	     0,
	     false},
	    {"Pair",
	     {0xD83D, 0xDE00},
	     "",
	     false,
	     64,
	     "\xF0\x9F\x98\x80",
	     0,
	     false},
	    {"HighWaitsForItsPair",
	     {'7', 0xD83D},
	     "",
	     false,
	     64,
	     "7",
	     2,
	     false},
	    {"HighAtTheEnd", {'7', 0xD83D}, "", true, 64, "7" + fffd, 0, false},
	    {"HighThenNotLow",
	     {0xD800, 'x'},
	     "",
	     false,
	     64,
	     fffd + "x",
	     0,
	     false},
	    {"HighThenHigh",
	     {0xD800, 0xD800, 0xDC00},
	     "",
	     false,
	     64,
	     fffd + "\xF0\x90\x80\x80",
	     0,
	     false},
	    {"LoneLow", {0xDC00, '7'}, "", false, 64, fffd + "7", 0, false},
	    {"OddByteWaits", {'7'}, "x", false, 64, "7", 1, false},
	    {"OddByteAtTheEnd", {'7'}, "x", true, 64, "7" + fffd, 0, false},
	    {"OddByteAfterAHigh",
	     {0xD800},
	     "x",
	     true,
	     64,
	     fffd + fffd,
	     0,
	     false},
	    {"FullBeforeACharacter", {'7', 0x20AC}, "", false, 3, "7", 2, true},
	    {"NoRoomForTheOddByte", {'7', '7'}, "x", true, 4, "77", 1, false},
	};
	for (bool little : {true, false}) {
		for (const auto &c : cases) {
			const std::string in = units(c.codes, little, c.odd);
			char out[64];
			const decoded d =
			    decode_utf16(in.data(), in.size(),
					 little ? utf16_little : utf16_big,
					 c.at_end, out, c.room);
			expect(
			    std::string(out, d.written) == c.out &&
				in.size() - d.used == c.left &&
				d.full == c.full,
			    std::string("decode_utf16 ") + c.name +
				(little ? ", little-endian" : ", big-endian"));
		}
	}
}

std::string repeat(const std::string &s, std::size_t n)
{
	std::string repeated;
	for (std::size_t i = 0; i < n; ++i)
		repeated += s;
	return repeated;
}

// Every boundary of UTF-8's forms and of the surrogate ranges: the last
// code point of a length and the first of the next, each end of the high
// and the low surrogates, alone and in pairs; and the room that a
// character of each length just fits, and just does not.
void forms()
{
	const struct {
		unsigned code;
		std::string utf8;
	} singles[] = {
	    {0x7F, "\x7F"},           {0x80, "\xC2\x80"},
	    {0x7FF, "\xDF\xBF"},      {0x800, "\xE0\xA0\x80"},
	    {0xD7FF, "\xED\x9F\xBF"}, {0xE000, "\xEE\x80\x80"},
	    {0xFFFF, "\xEF\xBF\xBF"},
	};
	const std::string fffd = "\xEF\xBF\xBD";
	const struct {
		std::vector<unsigned> codes;
		std::string utf8;
	} pairs[] = {
	    {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
	    {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
	    {{0xD7FF, 0xDC00}, "\xED\x9F\xBF" + fffd},
	    {{0xDC00, 0xDC00}, fffd + fffd},
	    {{0xDFFF, 'x'}, fffd + "x"},
	    {{0xE000, 'x'}, "\xEE\x80\x80x"},
	    {{0xDBFF, 0xE000}, fffd + "\xEE\x80\x80"},
	    {{0xD800, 0xDBFF}, fffd + fffd},
	};
	for (bool little : {true, false}) {
		const text_encoding encoding =
		    little ? utf16_little : utf16_big;
		for (const auto &c : singles) {
			const std::string in = units({c.code}, little);
			for (std::size_t room = c.utf8.size() - 1;
			     room <= c.utf8.size() + 1; ++room) {
				char out[8];
				const decoded d =
				    decode_utf16(in.data(), in.size(), encoding,
						 true, out, room);
				const bool fits = room >= c.utf8.size();
				expect(fits ? std::string(out, d.written) ==
						      c.utf8 &&
						  !d.full && d.used == 2
					    : d.written == 0 && d.full &&
						  d.used == 0,
				       "U+" + std::to_string(c.code) + " in " +
					   std::to_string(room) + " bytes");
			}
		}
		for (const auto &c : pairs) {
			const std::string in = units(c.codes, little);
			char out[16];
			const decoded d =
			    decode_utf16(in.data(), in.size(), encoding, true,
					 out, sizeof out);
			expect(std::string(out, d.written) == c.utf8 &&
				   d.used == in.size(),
			       "units " + std::to_string(c.codes[0]) + " " +
				   std::to_string(c.codes[1]));
		}
	}
}

// How a message shows a byte, a token and a name: each class of byte, and
// each length at which a token is cut or a name shortened, one less, that
// length and one more, its escapes counted.
void shown()
{
	const struct {
		int ch;
		std::string shown;
	} bytes[] = {
	    {0x00, "\\x00"}, {0x1F, "\\x1f"}, {' ', " "}, {'!', "!"},
	    {'"', "\\\""},   {'\\', "\\\\"},  {'~', "~"}, {0x7F, "\\x7f"},
	    {0x80, "\\x80"}, {0xFF, "\\xff"},
	};
	for (const auto &b : bytes) {
		message m;
		put_shown(m, b.ch);
		expect(std::string_view(m) == b.shown,
		       "byte " + std::to_string(b.ch) + " shown");
	}
	for (std::size_t len = most_of_a_token_shown - 1;
	     len <= most_of_a_token_shown + 1; ++len) {
		message m;
		put_quoted(m, std::string(len, 'x'));
		const bool cut = len > most_of_a_token_shown;
		expect(std::string_view(m) ==
			   "\"" +
			       std::string(cut ? most_of_a_token_shown : len,
					   'x') +
			       (cut ? "\"..." : "\""),
		       "token of " + std::to_string(len) + " bytes");
	}
	const std::size_t most = most_of_a_name_shown;
	const std::size_t each_end = (most - 3) / 2;
	const auto ends = [&](const std::string &name, std::size_t head,
			      std::size_t tail) {
		return name.substr(0, head) + "..." +
		       name.substr(name.size() - tail);
	};
	const struct {
		std::string name;
		std::string shown;
	} names[] = {
	    {std::string(most - 1, 'n'), std::string(most - 1, 'n')},
	    {std::string(most, 'n'), std::string(most, 'n')},
	    {std::string(most + 1, 'n'),
	     ends(std::string(most + 1, 'n'), each_end, each_end)},
	    // An escape is four bytes shown: a name of them fits whole when
	    // they come to no more than the most shown.
	    {std::string(most / 4, '\x01'), repeat("\\x01", most / 4)},
	    {std::string(most / 4 + 1, '\x01'),
	     repeat("\\x01", each_end / 4) + "..." +
		 repeat("\\x01", each_end / 4)},
	    // An escape that would end past the room of an end is left out
	    // whole, not cut; from either end.
	    {"\x01" + std::string(most, 'n'),
	     "\\x01" + std::string(each_end - 4, 'n') + "..." +
		 std::string(each_end, 'n')},
	    {std::string(most, 'n') + "\x01",
	     std::string(each_end, 'n') + "..." +
		 std::string(each_end - 4, 'n') + "\\x01"},
	    // Each byte next to a class that is escaped is shown as it is, one
	    // byte wide: a blank, ~, a UTF-8 byte, a quote and a backslash.
	    {" ~\x80\"\\" + std::string(most - 5, 'n'),
	     " ~\x80\"\\" + std::string(most - 5, 'n')},
	    // A name short in bytes and long in escapes is cut between its
	    // letters all the same.
	    {std::string(19, '\x01') + "x\xC3\xA9" + std::string(40, '\x01'),
	     repeat("\\x01", 19) + "x..." + repeat("\\x01", 19)},
	    // DEL is escaped in a name as in a token, and the bytes beside it
	    // are not: its width counts four, as the cut of a long name shows.
	    {"\x7e\x7f\x80", "\x7e\\x7f\x80"},
	    {std::string(each_end - 3, 'n') + "\x7f" + std::string(most, 'n'),
	     std::string(each_end - 3, 'n') + "..." +
		 std::string(each_end, 'n')},
	};
	for (const auto &n : names) {
		message m;
		put_name(m, n.name);
		expect(std::string_view(m) == n.shown,
		       "name of " + std::to_string(n.name.size()) + " bytes");
	}
	// What does not fit in a message is left out, but for the room of
	// its line end.
	message m;
	m << std::string(2 * sizeof m.text, 'x');
	expect(m.len == sizeof m.text - line_end.size(),
	       "a message too long for its room");
}

void byte_order_marks()
{
	struct {
		const char *name;
		std::string bytes;
		std::size_t mark_size; // 0: no mark
		text_encoding encoding;
		bool unfinished;
	} cases[] = {
	    {"Utf8",
	     "\xEF\xBB\xBF"
	     "3",
	     3, utf8, false},
	    {"Utf16Little",
	     "\xFF\xFE"
	     "3",
	     2, utf16_little, false},
	    {"Utf16Big", "\xFE\xFF", 2, utf16_big, false},
	    {"StartOfUtf8", "\xEF\xBB", 0, utf8, true},
	    {"StartOfUtf16", "\xFE", 0, utf8, true},
	    {"Empty", "", 0, utf8, true},
	    {"None", "3 7 2", 0, utf8, false},
	    {"HalfThenText",
	     "\xEF"
	     "3",
	     0, utf8, false},
	    // A byte away from a mark, at its first byte and at its last.
	    {"FirstByteOffUtf8",
	     "\xEE\xBB\xBF"
	     "3",
	     0, utf8, false},
	    {"LastByteOffUtf8",
	     "\xEF\xBB\xBE"
	     "3",
	     0, utf8, false},
	    {"FirstByteOffUtf16", "\xFE\xFE", 0, utf8, false},
	    {"LastByteOffUtf16", "\xFF\xFF", 0, utf8, false},
	};
	for (const auto &c : cases) {
		bool unfinished;
		const byte_order_mark *mark =
		    mark_at_start(c.bytes.data(), c.bytes.size(), unfinished);
		const bool as_expected =
		    c.mark_size == 0
			? mark == nullptr
			: mark != nullptr &&
			      mark->bytes.size() == c.mark_size &&
			      mark->bytes == c.bytes.substr(0, c.mark_size) &&
			      mark->encoding == c.encoding;
		expect(as_expected && unfinished == c.unfinished,
		       std::string("mark_at_start ") + c.name);
	}
}

void lines()
{
	struct {
		const char *name;
		std::string bytes; // and the byte after them
		std::uint64_t ends;
	} cases[] = {
	    {"None", "3 7 2", 0},
	    {"Lf", "3\n7\n", 2},
	    {"CrLf", "3\r\n7\r\n", 2},
	    {"LoneCr", "3\r7\r", 2},
	    {"CrCrLf", "\r\r\n", 2},
	    {"LfCr", "\n\r", 2},
	    {"ManyLfs", std::string(1000, '\n'), 1000},
	    {"ManyCrLfs", std::string(300, '\r') + "\n", 300},
	};
	for (const auto &c : cases)
		expect(line_ends(c.bytes.c_str(), c.bytes.size()) == c.ends,
		       std::string("line_ends ") + c.name);
	// A CR that ends the bytes counts unless an LF follows them.
	const char cr_lf[] = "7\r\n";
	expect(line_ends(cr_lf, 2) == 0, "line_ends CrBeforeAnLfAfter");
	const char cr_x[] = "7\rx";
	expect(line_ends(cr_x, 2) == 1, "line_ends CrBeforeText");
}

// s with each line end as kiv writes it here.
std::string with_line_ends(const std::string &s)
{
	std::string converted;
	for (char ch : s)
		converted +=
		    ch == '\n' ? std::string(line_end) : std::string(1, ch);
	return converted;
}

// Each walk from 1 to 730, where every walk goes after its first step, and
// from a value beyond them with the same first step, is the trace made
// here, when first met and when kept; a mark's walk beside a walk with the
// same first step from a value that is none (1 and 10, 4 and 40).
void walks()
{
	std::vector<std::int32_t> values;
	for (std::int32_t v = 1; v <= 730; ++v)
		values.insert(values.end(), {v, 1000 * v, -1000 * v});
	values.insert(values.end(), {1999999999, 2147483647, -2147483647 - 1});
	for (int round = 0; round < 2; ++round) {
		for (std::int32_t v : values) {
			// The value's text as kiv has it, in a piece's room.
			char room[room_in_pieces(value_text_most)] = {};
			const std::string shown(
			    room, static_cast<std::size_t>(
				      put_decimal(room, v) - room));
			const std::string want = with_line_ends(trace(v));
			const traced got =
			    walk(std::string_view(room, shown.size()), v,
				 digit_square_sum(v));
			expect(got.trace == want &&
				   got.krrach == terminal_of(v),
			       "walk from " + shown +
				   (round == 0 ? "" : ", kept"));
		}
	}
}

} // namespace

int main()
{
	decoder();
	forms();
	shown();
	byte_order_marks();
	lines();
	walks();
	if (differ == 0)
		std::printf("units: the UTF-16 decoder, the forms of a value, "
			    "the shown bytes, the marks, the line ends and the "
			    "walks are as expected\n");
	else
		std::printf("units: %d differ\n", differ);
	return differ == 0 ? 0 : 1;
}
