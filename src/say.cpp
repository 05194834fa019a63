// Saying what went wrong: the message a failure is said in, and the order in
// which a run ends: what must be let go of first, then the message, then a
// stop noted meanwhile, then the exit.

#include "kiv.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

static void (*let_go)();

message &operator<<(message &m, std::string_view s)
{
	const std::size_t room = sizeof m.text - line_end.size() - m.len;
	const std::size_t n = s.size() < room ? s.size() : room;
	std::memcpy(m.text + m.len, s.data(), n);
	m.len += n;
	return m;
}

message &operator<<(message &m, long long v)
{
	char digits[20];
	const char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
	return m << std::string_view(digits,
				     static_cast<std::size_t>(end - digits));
}

void put_shown(message &m, int ch)
{
	static const char hex[] = "0123456789abcdef";
	const char escaped[] = {'\\', static_cast<char>(ch)};
	const char coded[] = {'\\', 'x', hex[ch >> 4], hex[ch & 15]};
	if (ch == '"' || ch == '\\')
		m << std::string_view(escaped, 2);
	else if (ch >= ' ' && ch <= '~')
		m << std::string_view(escaped + 1, 1);
	else
		m << std::string_view(coded, 4);
}

void put_quoted(message &m, std::string_view text)
{
	m << "\"";
	for (std::size_t i = 0; i < text.size() && i < most_of_a_token_shown;
	     ++i)
		put_shown(m, static_cast<unsigned char>(text[i]));
	m << (text.size() > most_of_a_token_shown ? "\"..." : "\"");
}

// The bytes a name's byte takes in a message.
static std::size_t shown_width(char c)
{
	const auto ch = static_cast<unsigned char>(c);
	return ch < ' ' || ch == 0x7F ? 4 : 1;
}

static void put_name_part(message &m, std::string_view part)
{
	for (char c : part) {
		if (shown_width(c) > 1)
			put_shown(m, static_cast<unsigned char>(c));
		else
			m << std::string_view(&c, 1);
	}
}

// Whether c continues a letter of UTF-8 that an earlier byte began.
static bool continues_a_letter(char c)
{
	return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes of a name, from its start or back from its end, whose shown
// width is at most width, and which end and begin between its letters.
static std::size_t fitting(std::string_view name, std::size_t width,
			   bool from_end)
{
	std::size_t n = 0, shown = 0;
	for (; n < name.size(); ++n) {
		const char c = from_end ? name[name.size() - 1 - n] : name[n];
		if (shown + shown_width(c) > width)
			break;
		shown += shown_width(c);
	}
	const auto cut_inside = [&] {
		return n < name.size() &&
		       continues_a_letter(from_end ? name[name.size() - n]
						   : name[n]);
	};
	while (n > 0 && cut_inside())
		--n;
	return n;
}

void put_name(message &m, std::string_view name)
{
	const std::string_view cut = "...";
	const std::size_t each_end = (most_of_a_name_shown - cut.size()) / 2;
	if (fitting(name, most_of_a_name_shown, false) == name.size()) {
		put_name_part(m, name);
		return;
	}
	const std::size_t head = fitting(name, each_end, false);
	const std::size_t tail = fitting(name, each_end, true);
	put_name_part(m, {name.data(), head});
	m << cut;
	put_name_part(m, {name.data() + name.size() - tail, tail});
}

void say(const char *file, std::uint64_t line, std::string_view reason)
{
	message m;
	m << "kiv: ";
	if (file != nullptr) {
		m << file;
		if (line > 0)
			m << ":" << static_cast<long long>(line);
		m << ": ";
	}
	m << reason;
	m.len = static_cast<std::size_t>(put_line_end(m.text + m.len) - m.text);
	write_all(standard_error(), m.text, m.len);
}

void let_go_first(void (*what)())
{
	let_go = what;
}

void end_by_stop()
{
	if (let_go != nullptr)
		let_go();
	end_by_signal(stop_signal());
}

void fail(const char *file, std::uint64_t line, std::string_view reason)
{
	if (let_go != nullptr)
		let_go();
	say(file, line, reason);
	end_if_stopped();
	std::_Exit(1);
}

void out_of_memory()
{
	fail(nullptr, 0, "out of memory");
}

void fail_system(const char *file, std::string_view what)
{
	const int error = errno;
	if (error == ENOMEM)
		out_of_memory();
	message m;
	m << what << (error != 0 ? reason_of(error) : "input/output error");
	fail(file, 0, m);
}
