// Writes, reads and opens, tried again: when the system takes or gives less
// than asked, or a signal cuts a call short, kiv decides here what to do next.

#include "kiv.h"

#include <cerrno>

std::size_t write_rest(os_handle file, const char *p, std::size_t n,
		       long long went, bool append)
{
	std::size_t written = 0;
	for (;;) {
		if (went > 0) {
			written += static_cast<std::size_t>(went);
		} else if (went == 0) {
			errno = EIO;
			break;
		} else if (errno != EINTR) {
			break; // a write given up as stalled after a stop too
		}
		if (written == n)
			break;
		went = append ? append_to(file, p + written, n - written)
			      : write_to(file, p + written, n - written);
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

long long read_from_retrying(os_handle file, char *p, std::size_t n)
{
	long long got;
	do
		got = read_from(file, p, n);
	while (got < 0 && errno == EINTR);
	return got;
}

template <class Open>
static os_handle open_retrying(Open open, const char *name, bool &regular)
{
	os_handle file;
	do
		file = open(name, regular);
	while (file == no_handle && errno == EINTR);
	return file;
}

os_handle open_to_read_retrying(const char *name, bool &regular)
{
	return open_retrying(open_to_read, name, regular);
}

os_handle open_to_append_retrying(const char *name, bool &regular)
{
	return open_retrying(open_to_append, name, regular);
}
