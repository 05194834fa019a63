// The walks, kept: after its first step a walk never leaves 1..730, and from
// each value there it goes on the same way every time, so the walk from each
// such value is worked out once, when first met, as the console shows it.

#include "kiv.h"

static const std::int32_t most_after_a_step = 730;
static char walk_text[most_after_a_step + 1][walk_room];
static std::uint8_t walk_len[most_after_a_step + 1];
static std::uint8_t walk_own_line_len[most_after_a_step + 1];
static std::int32_t walk_krrach[most_after_a_step + 1];
static std::int32_t walk_last[most_after_a_step + 1];

static char *put_line(char *p, std::int32_t v)
{
	return put_line_end(put_decimal(p, v));
}

// Keeps the walk from a value, as the record loop shows it: the value's own
// line, a line for each step, and an empty line where the terminal value is
// met, one step before the end.
static void learn_walk(std::int32_t from, std::int32_t (*step)(std::int32_t))
{
	char *const text = walk_text[from];
	char *p = put_line(text, from);
	walk_own_line_len[from] = static_cast<std::uint8_t>(p - text);
	std::int32_t a = from;
	bool check = false;
	while (!check) {
		if (a == 1 || a == 4) {
			walk_krrach[from] = a;
			check = true;
			p = put_line_end(p);
		}
		a = step(a);
		p = put_line(p, a);
	}
	walk_len[from] = static_cast<std::uint8_t>(p - text);
	walk_last[from] = a;
}

std::int32_t walk(std::int32_t &a, std::string_view &steps,
		  std::int32_t (*step)(std::int32_t))
{
	const bool kept = a >= 1 && a <= most_after_a_step;
	const std::int32_t from = kept ? a : step(a);
	if (walk_len[from] == 0)
		learn_walk(from, step);
	// a's own line is shown already, the first step's is not.
	const std::size_t skip = kept ? walk_own_line_len[from] : 0;
	steps = std::string_view(walk_text[from] + skip, walk_len[from] - skip);
	a = walk_last[from];
	return walk_krrach[from];
}
