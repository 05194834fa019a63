// The floor under kiv's cost: replays the writes that a finished run of kiv
// made, one write(2) to standard output and one to kiv_odp.txt per record,
// with the same bytes, and does nothing else: no parsing, no arithmetic, no
// formatting, no lock.
//
// usage: floor TRACE LINES
//
// TRACE is what the run printed and LINES what it appended; the lines are
// appended to kiv_odp.txt in the current folder.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

static std::string slurp(const char *path)
{
	std::FILE *f = std::fopen(path, "rb");
	if (f == nullptr) {
		std::perror(path);
		std::exit(1);
	}
	std::string content;
	char chunk[1 << 16];
	std::size_t n;
	while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
		content.append(chunk, n);
	std::fclose(f);
	return content;
}

static void put(int fd, const char *begin, const char *end)
{
	const auto len = static_cast<std::size_t>(end - begin);
	if (write(fd, begin, len) != static_cast<ssize_t>(len)) {
		std::perror("write");
		std::exit(1);
	}
}

static const char *after_newline(const char *p, const char *end)
{
	const void *nl =
	    std::memchr(p, '\n', static_cast<std::size_t>(end - p));
	return nl == nullptr ? end : static_cast<const char *>(nl) + 1;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fprintf(stderr, "usage: floor TRACE LINES\n");
		return 2;
	}
	const std::string trace = slurp(argv[1]), lines = slurp(argv[2]);
	const int result =
	    open("kiv_odp.txt", O_WRONLY | O_APPEND | O_CREAT, 0666);
	if (result < 0) {
		std::perror("kiv_odp.txt");
		return 1;
	}

	// kiv writes a record's starting value together with the rest of the
	// previous record's trace, which ends with an empty line and one more
	// value.
	const char *t = trace.data(), *t_end = t + trace.size();
	const char *pending = t;
	const char *l = lines.data(), *l_end = l + lines.size();
	while (l < l_end) {
		const char *first_line_end = after_newline(t, t_end);
		put(1, pending, first_line_end);
		const char *line_end = after_newline(l, l_end);
		put(result, l, line_end);
		l = line_end;

		pending = first_line_end;
		const char *empty = first_line_end - 1;
		while (empty + 1 < t_end &&
		       !(empty[0] == '\n' && empty[1] == '\n'))
			empty = after_newline(empty + 1, t_end) - 1;
		t = after_newline(empty + 2, t_end);
	}
	put(1, pending, t_end);
	return 0;
}
