// Standard output: a record's trace in one write.

#include "kiv.h"

#include <cerrno>

KIV_COLD static void console_failed()
{
	// A write given up as stalled after a stop is the stop's doing.
	if (errno == ETIMEDOUT)
		end_if_stopped();
	fail_system(console_name);
}

void show_record(std::string_view trace)
{
	if (write_all(standard_output(), trace.data(), trace.size()) <
	    trace.size())
		console_failed();
}
