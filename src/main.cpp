// kiv: follow every number of kiv_dane.txt through the sum of the squares of
// its digits until it meets 1 or 4, show each step on standard output, and
// append "number | 1" or "number | 4" to kiv_odp.txt.
//
// The input is checked whole before anything is written, so a bad file
// changes nothing; then it is read again for the run, which uses no byte of
// it that the check did not read, and none that reads otherwise now.  The
// result file is opened once and locked, so that runs sharing it take turns,
// and let go as soon as the last line is in.  This file tells that story; kiv.h
// says which file keeps each part of it.

#include "kiv.h"

#include <algorithm>
#include <cstdlib>

// The command line ----------------------------------------------------------

// After the usage line, which names the native way to ask for help first
// where it is not -h.
static const std::string_view usage[] = {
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

[[noreturn]] KIV_COLD static void answer(std::string_view arg)
{
	char text[1024];
	char *p = text;
	if (asks_for_version(arg)) {
		p = put_line_end(put_text(p, "kiv " KIV_VERSION));
	} else {
		p = put_text(p, "usage: kiv [");
		if (native_help_option != "-h")
			p = put_text(put_text(p, native_help_option), " | ");
		p = put_line_end(put_text(p, "-h | --help | -V | --version]"));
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
KIV_COLD static void ignore(std::string_view arg)
{
	message m;
	m << "ignoring ";
	put_quoted(m, arg);
	say(nullptr, 0, m << ": kiv reads kiv_dane.txt in the current folder");
}

static bool asks_for_an_answer(std::string_view arg)
{
	return asks_for_help(arg) || asks_for_version(arg);
}

static void answer_if_asked(int argc, char **argv)
{
	char **const end = argv + argc;
	char **const asking = std::find_if(argv + 1, end, asks_for_an_answer);
	if (asking != end)
		answer(*asking);
}

static void ignore_arguments(int argc, char **argv)
{
	for (char **arg = argv + 1; arg != argv + argc; ++arg)
		ignore(*arg);
}

// The run -------------------------------------------------------------------

static std::int32_t a, b, c, krrach;

int main(int argc, char **argv)
{
	// What a stop needs is made ready before anything is written, so that
	// its failure leaves no file made, and a stop ends the run at once
	// until it appends, an answer to --help among what it may stop.
	if (!prepare_stop_signals())
		fail_system(nullptr, "stop signals: ");
	ignore_file_size_signal();
	if ((argv = arguments(argc, argv)) == nullptr)
		fail_system(nullptr, "the command line: ");
	answer_if_asked(argc, argv);
	if (!guard_standard_descriptors())
		fail_system("/dev/null");

	// The input's end is fixed before kiv writes anything anywhere, so
	// that what kiv appends to its own input is never read.
	open_input();
	ignore_arguments(argc, argv);
	const checked input = check_input();
	const bool waited = open_result();
	if (!input_as_checked(waited))
		input_changed();
	start_pass(pass::running);
	if (!defer_stop_signals())
		fail_system(nullptr, "stop signals: ");

	// Each record's trace is shown whole before its line is appended: a
	// line in kiv_odp.txt stands for a walk the console has shown.  Its
	// steps are rozkladIsuma's (kiv.h), the first summed as a is read.
	std::int32_t first_step;
	std::string_view b_shown;
	if (read_value(c) != a_value)
		input_changed(); // no value where the count was
	for (std::int32_t ii = 1; ii != c; ++ii) {
		if (read_record(a, first_step, b_shown) != a_value || a == 0)
			input_changed();
		b = a;
		char b_text[room_in_pieces(value_text_most)];
		if (b_shown.empty())
			b_shown = std::string_view(
			    b_text, static_cast<std::size_t>(
					put_decimal(b_text, b) - b_text));
		const traced record = walk(b_shown, a, first_step);
		krrach = record.krrach;
		show_record(record.trace);
		append_result(b_shown, krrach);
		end_if_stopped();
	}
	let_go_of_result();
	note_what_follows(input, c);
	end_if_stopped();
	return 0;
}
