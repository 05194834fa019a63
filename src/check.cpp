// The input, checked whole before anything is written, and refused at its
// first fault in one line that says where it is and what is wrong.

#include "kiv.h"

// What a token that is not a whole number most likely is, when it can be
// told: text saved as UTF-16 without the mark that says so has a NUL byte
// beside each ASCII one, and values written as a list have a comma after.
static std::string_view likely_slip(std::string_view token)
{
	if (token.find('\0') != std::string_view::npos)
		return " (it looks like UTF-16 without its byte-order mark)";
	const std::size_t sign = token.find_first_not_of("+-") == 1 ? 1 : 0;
	const std::size_t after = token.find_first_not_of("0123456789", sign);
	if (after != std::string_view::npos && after > sign &&
	    (token[after] == ',' || token[after] == ';'))
		return " (values are separated by white space)";
	return "";
}

// Refuses the token read last, which read_value() found not to be a value.
[[noreturn]] KIV_COLD static void refuse_token(token found)
{
	const std::uint64_t line = line_of_token();
	char start[token_start_room];
	const std::string_view token(start, token_start(start));
	message m;
	if (found == out_of_range) {
		m << "out of range (-2147483648 to 2147483647): ";
		put_quoted(m, token);
	} else {
		m << "not a whole number: ";
		put_quoted(m, token);
		m << likely_slip(token);
	}
	fail(input_name, line, m);
}

[[noreturn]] KIV_COLD static void refuse_count(token found, std::int32_t count)
{
	if (found == no_token)
		fail(input_name, 1, "holds no numbers");
	if (found != a_value)
		refuse_token(found);
	message m;
	m << "count " << count << " is below 1";
	fail(input_name, line_of_token(), m);
}

// The count is one more than the values it asks for.
static message &put_asked_for(message &m, std::int32_t count)
{
	return m << "count " << count << " asks for " << count - 1
		 << (count == 2 ? " value" : " values") << " (one fewer)";
}

// Refuses starting value ii of the count - 1, which was read as found and
// is not a value, or is 0.
[[noreturn]] KIV_COLD static void refuse_value(token found, std::int32_t count,
					       std::int32_t ii)
{
	if (found == no_token) {
		message m;
		put_asked_for(m, count) << ", found " << ii - 1;
		fail(input_name, line_of_last_byte(), m);
	}
	if (found != a_value)
		refuse_token(found);
	fail(input_name, line_of_token(),
	     "starting value 0 never reaches 1 or 4");
}

// Then looks for more after the counted values: a count that is the number
// of values, not one more, is the likeliest slip in writing an input, and
// leaves the last value unread.
checked check_input()
{
	start_pass(pass::checking);
	std::int32_t count = 0;
	token found = read_value(count);
	if (found != a_value || count < 1)
		refuse_count(found, count);
	for (std::int32_t ii = 1; ii != count; ++ii) {
		std::int32_t value = 0;
		found = read_value(value);
		if (found != a_value || value == 0)
			refuse_value(found, count, ii);
	}

	fail_unless_copy_kept();
	checked input;
	input.more_line = line_of_more();
	return input;
}

KIV_COLD static void say_more_follows(const checked &input, std::int32_t count)
{
	message m;
	m << "note: ";
	put_asked_for(m, count) << "; more follows";
	say(input_name, input.more_line, m);
}

void note_what_follows(const checked &input, std::int32_t count)
{
	if (input.more_line != 0)
		say_more_follows(input, count);
}
