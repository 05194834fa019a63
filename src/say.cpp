// Writing whole and saying what went wrong: the retries kiv makes of the
// system's calls, the message a failure is said in, and the order in which
// a run ends: what must be let go of first, then the message, then a stop
// noted meanwhile, then the exit.

#include "kiv.h"

#include <cerrno>
#include <cstdlib>

static void (*let_go)();

std::size_t write_all(os_handle file, const char *p, std::size_t n, bool append)
{
	std::size_t written = 0;
	while (written < n) {
		const long long went =
		    append ? append_to(file, p + written, n - written)
			   : write_to(file, p + written, n - written);
		if (went > 0) {
			written += static_cast<std::size_t>(went);
		} else if (went == 0) {
			errno = EIO;
			break;
		} else if (errno != EINTR) {
			break; // a write given up as stalled after a stop too
		}
	}
	return written;
}

long long read_at_retrying(os_handle file, std::uint64_t offset, char *p,
			   std::size_t n)
{
	long long got;
	do
		got = read_at(file, static_cast<std::int64_t>(offset), p, n);
	while (got < 0 && errno == EINTR);
	return got;
}

message &operator<<(message &m, std::string_view s)
{
	const std::size_t room = sizeof m.text - line_end_room - m.len;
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

void put_name(message &m, std::string_view name)
{
	const std::size_t most_shown = 160, each_end = most_shown / 2 - 2;
	const auto put = [&](std::string_view part) {
		for (char c : part) {
			const auto ch = static_cast<unsigned char>(c);
			if (ch < ' ' || ch == 0x7F)
				put_shown(m, ch);
			else
				m << std::string_view(&c, 1);
		}
	};
	if (name.size() <= most_shown) {
		put(name);
		return;
	}
	put({name.data(), each_end});
	m << "...";
	put({name.data() + name.size() - each_end, each_end});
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

void end_if_stopped()
{
	if (stop_signal() == 0)
		return;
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
