// What kiv writes, made from the README's words alone and never from kiv's
// own code, so that a slip in kiv's one definition of a format fails a test
// here: the console's trace of a starting value, and a result line.  Each
// line ends in "\n"; text() (harness.h) turns it into the build's line end.
#pragma once

#include <string>

// The sum of the squares of the decimal digits of v.
inline int digit_square_sum(long long v)
{
	int sum = 0;
	for (v = v < 0 ? -v : v; v != 0; v /= 10)
		sum += static_cast<int>((v % 10) * (v % 10));
	return sum;
}

inline bool meets_its_end(long long v)
{
	return v == 1 || v == 4;
}

// The value v's walk meets first of 1 and 4: its terminal value.
inline int terminal_of(long long v)
{
	while (!meets_its_end(v))
		v = digit_square_sum(v);
	return static_cast<int>(v);
}

// The trace of starting value v: v and each step, on lines of their own,
// until 1 or 4; then an empty line, and the step from it.
inline std::string trace(long long v)
{
	std::string shown = std::to_string(v) + "\n";
	for (; !meets_its_end(v); shown += std::to_string(v) + "\n")
		v = digit_square_sum(v);
	return shown + "\n" + std::to_string(digit_square_sum(v)) + "\n";
}

// The result line of starting value b, which met krrach, without its line
// end and with it; and the one kiv appends for b, by the terminal value
// its walk meets.
inline std::string result_text(long long b, int krrach)
{
	return std::to_string(b) + " | " + std::to_string(krrach);
}

inline std::string result_line(long long b, int krrach)
{
	return result_text(b, krrach) + "\n";
}

inline std::string result_text(long long b)
{
	return result_text(b, terminal_of(b));
}

inline std::string result_line(long long b)
{
	return result_line(b, terminal_of(b));
}
