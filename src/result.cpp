// kiv_odp.txt: opened once and locked, so that runs sharing it take turns;
// a line at a time appended through what was opened, in one counted write;
// what the system took of a line that failed taken back, when the file's
// end shows it; and let go of as soon as the last line is in.

#include "kiv.h"

#include <cerrno>

static os_handle wynik = no_handle;
static bool result_regular, result_locked;
static bool result_unended; // the old last line lacks its line end
static std::int64_t appended;

// A result line's form: the value's text, then what follows it, the
// separator, the terminal value and a line end.
static constexpr char *put_after_value(char *p, std::int32_t krrach)
{
	return put_line_end(put_decimal(put_text(p, " | "), krrach));
}

static constexpr std::int32_t largest_mark = [] {
	std::int32_t most = 0;
	for (std::int32_t mark : marks)
		most = mark > most ? mark : most;
	return most;
}();

// What follows a line's value, made for each mark when kiv is built, in a
// piece of its own: a line is two copies of a piece.
struct after_value {
	char text[piece];
	std::size_t len;
};
static constexpr struct after_value_table {
	after_value of[largest_mark + 1] = {};
	std::size_t longest = 0;

	constexpr after_value_table()
	{
		for (std::int32_t mark : marks) {
			after_value &after = of[mark];
			after.len = static_cast<std::size_t>(
			    put_after_value(after.text, mark) - after.text);
			longest = after.len > longest ? after.len : longest;
		}
	}
} after_values;

// The longest line appended: a line end for an unended old line, then the
// value's text and what follows it.
static constexpr std::size_t line_room =
    room_in_pieces(line_end.size() + value_text_most + after_values.longest);

// Whether the result file is the file that name names now.
static bool names(const char *name)
{
	bool same;
	if (!same_file(wynik, name, same))
		fail_system(result_name);
	return same;
}

// The mark a result file's text starts with: one saved as UTF-16
// (Notepad's "Unicode", PowerShell 5's >) would take lines of UTF-8 as
// characters of another script, so it is left as it is, and the user told
// how to mend it; one saved as UTF-8 with nothing after its mark holds no
// line to end.
static bool only_a_utf8_mark(std::int64_t size)
{
	char start[longest_mark];
	const long long got = read_at_retrying(wynik, 0, start, sizeof start);
	if (got < 0)
		fail_system(result_name);
	bool unfinished;
	const byte_order_mark *mark =
	    mark_at_start(start, static_cast<std::size_t>(got), unfinished);
	if (mark != nullptr && mark->encoding != utf8)
		fail(result_name, 0,
		     "is saved as UTF-16, and kiv appends UTF-8: save it as "
		     "UTF-8 first");
	return mark != nullptr &&
	       static_cast<std::int64_t>(mark->bytes.size()) == size;
}

// A standard stream that is the result file writes where it stands, over
// the lines appended after it, unless it appends as they do (>>).
static void refuse_a_stream_that_writes_over()
{
	static const struct {
		os_handle (*stream)();
		const char *name, *keeping_both;
	} streams[] = {
	    {standard_output, "standard output", "kiv >>kiv_odp.txt"},
	    {standard_error, "standard error", "kiv 2>>kiv_odp.txt"},
	};
	file_facts result, facts;
	if (!facts_of(wynik, result))
		fail_system(result_name);
	for (const auto &s : streams) {
		if (!facts_of(s.stream(), facts) || !same_file(facts, result))
			continue;
		const int appending = appends(s.stream());
		if (appending < 0)
			fail_system(s.name);
		if (appending > 0)
			continue;
		message m;
		m << "is " << s.name
		  << ", which would write over its lines: " << s.keeping_both
		  << " keeps both";
		fail(result_name, 0, m);
	}
}

// A file renamed, removed or replaced while this run waited is let go of
// once locked, and the file the name names now is waited for in turn.  A
// FIFO or a device is written as it is.
bool open_result()
{
	let_go_first(let_go_of_result);
	bool waiting = false;
	for (;;) {
		wynik = open_to_append_retrying(result_name, result_regular);
		if (wynik == no_handle)
			fail_system(result_name);
		if (is_the_input(wynik))
			fail(result_name, 0, "is the input file, kiv_dane.txt");
		if (!result_regular)
			return waiting;
		refuse_a_stream_that_writes_over();
		const lock_outcome lock = lock_file(wynik, waiting);
		if (lock == lock_failed)
			fail_system(result_name);
		if (lock == lock_unsupported)
			break; // runs on such a file system go on without
		if (lock == lock_busy) {
			let_go_of_result(); // before a notice that can stall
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
	const bool readable = got == 1;
	result_unended = readable && !only_a_utf8_mark(size) && last != '\n';
	return waiting;
}

std::int64_t lines_appended()
{
	return appended;
}

void let_go_of_result()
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
	char tail[line_room];
	const std::int64_t size = file_size(wynik);
	if (!result_regular || n > sizeof tail ||
	    size < static_cast<std::int64_t>(n))
		return false;
	const std::int64_t kept = size - static_cast<std::int64_t>(n);
	return read_at_retrying(wynik, static_cast<std::uint64_t>(kept), tail,
				n) == static_cast<long long>(n) &&
	       std::memcmp(tail, p, n) == 0 && cut_to(wynik, kept);
}

// One write a line, so that a run stopped at any point leaves only whole
// lines.
void append_result(std::string_view b_shown, std::int32_t krrach)
{
	char line[line_room];
	char *p = line;
	if (result_unended)
		p = put_line_end(p);
	p = put_piece(p, b_shown);
	const after_value &after = after_values.of[krrach];
	p = put_piece(p, std::string_view(after.text, after.len));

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
	++appended;
}
