// Each record's trace, as the console shows it.  What a walk shows after its
// starting value's own text depends on nothing but whether that value is
// terminal and on its first step, and there are few first steps: so each
// such text is worked out once, when first met, and kept.

#include "kiv.h"

namespace
{

// What put_walk() wrote: where it ended, and the terminal value it met.
struct walk_end {
	char *end;
	std::int32_t krrach;
};

} // namespace

// The trace's form: what the console shows of the walk from a after a's own
// text, the step from a being step_of_a.  a's line ends, then each step is
// on a line of its own, and where a value is terminal an empty line is
// shown before the step from it, which is the walk's last.
static constexpr walk_end put_walk(char *p, std::int32_t a,
				   std::int32_t step_of_a)
{
	walk_end w = {};
	p = put_line_end(p);
	bool check = false;
	while (!check) {
		if (is_terminal(a)) {
			w.krrach = a;
			check = true;
			p = put_line_end(p);
		}
		a = step_of_a;
		step_of_a = rozkladIsuma(a);
		p = put_line_end(put_decimal(p, a));
	}
	w.end = p;
	return w;
}

// The largest first step of any value whose magnitude is at most limit:
// limit's own, or that of a value below it, which keeps some of limit's
// first digits, has a smaller one next, and nines after it.
static constexpr std::int32_t largest_step_up_to(std::int32_t limit)
{
	std::int32_t most = rozkladIsuma(limit), kept = 0;
	std::int32_t scale = 1;
	while (scale <= limit / 10)
		scale *= 10;
	for (std::int32_t rest = limit; scale > 0; scale /= 10) {
		const std::int32_t digit = rest / scale, after = rest % scale;
		if (digit > 0) {
			std::int32_t below = kept + rozkladIsuma(digit - 1);
			for (std::int32_t s = scale; s > 1; s /= 10)
				below += rozkladIsuma(9);
			most = below > most ? below : most;
		}
		kept += rozkladIsuma(digit);
		rest = after;
	}
	return most;
}

// The largest first step of any value: after it, a walk stays within
// 1..largest_first_step.  The most negative value has the one magnitude
// that no positive value has.
static constexpr std::int32_t largest_first_step = [] {
	const std::int32_t most =
	    largest_step_up_to(std::numeric_limits<std::int32_t>::max());
	const std::int32_t lowest =
	    rozkladIsuma(std::numeric_limits<std::int32_t>::min());
	return most > lowest ? most : lowest;
}();
static_assert(largest_first_step == 730);

// The length of put_walk()'s text, worked out as it is written.
static constexpr std::size_t walk_length(std::int32_t a, std::int32_t step)
{
	char text[1024] = {};
	return static_cast<std::size_t>(put_walk(text, a, step).end - text);
}

// The longest text put_walk() writes for any starting value: from a mark or
// from a value that is none, to any first step.
static constexpr std::size_t longest_walk()
{
	std::int32_t not_a_mark = 0;
	while (is_terminal(not_a_mark))
		++not_a_mark;
	std::size_t most = 0;
	for (std::int32_t step = 1; step <= largest_first_step; ++step) {
		for (std::int32_t mark : marks) {
			const std::size_t len = walk_length(mark, step);
			most = len > most ? len : most;
		}
		const std::size_t len = walk_length(not_a_mark, step);
		most = len > most ? len : most;
	}
	return most;
}

static constexpr std::size_t walk_room = longest_walk();

// A walk's text, kept for the pieces it is moved in.
struct kept_walk {
	std::uint8_t len; // 0: not worked out yet
	std::int32_t krrach;
	char text[room_in_pieces(walk_room)];
};
static_assert(walk_room <= 255);

// The walks kept: from a value that is not terminal, and from one that is,
// by first step.
static kept_walk walks[2][largest_first_step + 1];

// A record's trace: its starting value's text, then its walk's.
static char trace[room_in_pieces(value_text_most + walk_room)];

KIV_COLD static void learn_walk(kept_walk &w, std::int32_t a,
				std::int32_t first_step)
{
	const walk_end end = put_walk(w.text, a, first_step);
	w.len = static_cast<std::uint8_t>(end.end - w.text);
	w.krrach = end.krrach;
}

traced walk(std::string_view a_shown, std::int32_t a, std::int32_t first_step)
{
	kept_walk &w = walks[is_terminal(a)][first_step];
	if (w.len == 0)
		learn_walk(w, a, first_step);
	char *p = put_piece(trace, a_shown);
	p = put_in_pieces(p, std::string_view(w.text, w.len));
	return {std::string_view(trace, static_cast<std::size_t>(p - trace)),
		w.krrach};
}
