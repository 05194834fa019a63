// Standard output: a record's trace, its starting value's line and its
// walk, in one write.

#include "kiv.h"

#include <cerrno>

static char console[trace_room];

KIV_COLD static void console_failed()
{
	// A write given up as stalled after a stop is the stop's doing.
	if (errno == ETIMEDOUT)
		end_if_stopped();
	fail_system(console_name);
}

void show_record(std::string_view b_shown, std::string_view steps)
{
	char *p = put_line_end(put_value(console, b_shown));
	p = put_in_pieces(p, steps);
	const auto len = static_cast<std::size_t>(p - console);
	if (write_all(standard_output(), console, len) < len)
		console_failed();
}
