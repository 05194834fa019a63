// Standard output: what a record shows is kept until the next record's
// starting value is shown too, and then written in one write.

#include "kiv.h"

#include <cerrno>

// At most a walk and the next starting value's line.
static char console[walk_room + value_room + line_end_room];
static std::size_t console_len;

void console_put(std::string_view bytes)
{
	put_text(console + console_len, bytes);
	console_len += bytes.size();
}

void console_value_line(std::string_view text)
{
	char *end = put_line_end(put_value(console + console_len, text));
	console_len = static_cast<std::size_t>(end - console);
}

void console_flush()
{
	if (write_all(standard_output(), console, console_len) < console_len) {
		// A write given up as stalled after a stop is the stop's doing.
		if (errno == ETIMEDOUT)
			end_if_stopped();
		fail_system(console_name);
	}
	console_len = 0;
}
