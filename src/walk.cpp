// The walks, kept: after its first step a walk never leaves
// 1..largest_first_step, and from each value there it goes on the same way
// every time, so the walk from each such value is worked out once, when
// first met, as the console shows it.

#include "kiv.h"

// A walk as the console shows it, and where it ends.  Its text has room for
// the pieces it is moved in, from any line's start.
struct kept_walk {
	std::uint8_t len, own_line_len; // 0: not worked out yet
	std::int16_t krrach, last;
	char text[walk_room + piece - 1];
};
static_assert(walk_room <= 255 && largest_first_step <= 32767);

static kept_walk walks[largest_first_step + 1];

static char *put_line(char *p, std::int32_t v)
{
	return put_line_end(put_decimal(p, v));
}

// Keeps the walk from a value, as the record loop shows it: the value's own
// line, a line for each step, and an empty line where the terminal value is
// met, one step before the end.
KIV_COLD static void learn_walk(std::int32_t from,
				std::int32_t (*step)(std::int32_t))
{
	kept_walk &w = walks[from];
	char *p = put_line(w.text, from);
	w.own_line_len = static_cast<std::uint8_t>(p - w.text);
	std::int32_t a = from;
	bool check = false;
	while (!check) {
		if (a == 1 || a == 4) {
			w.krrach = static_cast<std::int16_t>(a);
			check = true;
			p = put_line_end(p);
		}
		a = step(a);
		p = put_line(p, a);
	}
	w.len = static_cast<std::uint8_t>(p - w.text);
	w.last = static_cast<std::int16_t>(a);
}

std::int32_t walk(std::int32_t &a, std::int32_t first_step,
		  std::string_view &steps, std::int32_t (*step)(std::int32_t))
{
	const bool kept = a >= 1 && a <= largest_first_step;
	const std::int32_t from = kept ? a : first_step;
	const kept_walk &w = walks[from];
	if (w.len == 0)
		learn_walk(from, step);
	// a's own line is the caller's to show, the first step's is the walk's.
	const std::size_t skip = kept ? w.own_line_len : 0;
	steps = std::string_view(w.text + skip, w.len - skip);
	a = w.last;
	return w.krrach;
}
