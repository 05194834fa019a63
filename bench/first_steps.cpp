// Shows, once, that the first step of a walk that kiv sums while it reads a
// value's digits is the step of a reference written apart from kiv's, for
// every one of the 2^32 values: kiv's own reading of the input
// (src/input.cpp) reads all of them from an input made as it is read, each
// value in a record of its own, and each value and first step read is held
// against the reference.  A few minutes of one core; not a test of the
// suite's every run.
//
// usage: first_steps [FIRST COUNT]   (every value: -2147483648 4294967296)

#include "../src/kiv.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The step, written again here apart from kiv's rozkladIsuma (kiv.h), as
// the reference: digit by digit, with the sign of x.
static std::int32_t reference_step(std::int32_t x)
{
	std::int32_t tym = 0;
	while (x != 0) {
		std::int32_t tym2 = x % 10;
		tym += tym2 * tym2;
		x /= 10;
	}
	return tym;
}

// The input: value first + k in bytes 12 k to 12 k + 11, right-aligned
// after blanks and ended by a line end.
static const std::size_t record = 12;
static std::int64_t first = -2147483648ll, count = 4294967296ll;

static void put_record(char *p, std::int64_t k)
{
	char digits[record];
	const char *end =
	    std::to_chars(digits, digits + sizeof digits, first + k).ptr;
	const auto len = static_cast<std::size_t>(end - digits);
	std::memset(p, ' ', record - 1 - len);
	std::memcpy(p + record - 1 - len, digits, len);
	p[record - 1] = '\n';
}

// What input.cpp, say.cpp and io.cpp ask of the system, for the made input
// alone.
static const os_handle made_input = 3;

os_handle open_to_read(const char *, bool &regular)
{
	regular = true;
	return made_input;
}

// io.cpp's opens tried again; never made here.
os_handle open_to_append(const char *, bool &)
{
	return no_handle;
}

bool facts_of(os_handle, file_facts &facts)
{
	facts = {1, 1, count * static_cast<std::int64_t>(record), 0};
	return true;
}

long long read_at(os_handle, std::int64_t offset, char *p, std::size_t n)
{
	const std::int64_t size = count * static_cast<std::int64_t>(record);
	std::size_t took = 0;
	char whole[record];
	for (std::int64_t at = offset; took < n && at < size;) {
		const std::int64_t k = at / static_cast<std::int64_t>(record);
		const auto from = static_cast<std::size_t>(
		    at - k * static_cast<std::int64_t>(record));
		put_record(whole, k);
		const std::size_t part =
		    record - from < n - took ? record - from : n - took;
		std::memcpy(p + took, whole + from, part);
		took += part;
		at += static_cast<std::int64_t>(part);
	}
	return static_cast<long long>(took);
}

bool random_seed(std::uint64_t &seed)
{
	seed = 1;
	return true;
}

std::int64_t lines_appended()
{
	return 0;
}

long long read_from(os_handle, char *, std::size_t)
{
	return 0;
}

os_handle standard_output()
{
	return 1;
}

os_handle standard_error()
{
	return 2;
}

long long write_to(os_handle file, const char *p, std::size_t n)
{
	return static_cast<long long>(
	    std::fwrite(p, 1, n, file == standard_error() ? stderr : stdout));
}

long long append_to(os_handle file, const char *p, std::size_t n)
{
	return write_to(file, p, n);
}

bool same_file(os_handle, const char *, bool &same)
{
	same = true;
	return true;
}

const char *temporary_folder()
{
	return "";
}

os_handle open_temporary(const char *)
{
	return no_handle;
}

std::string_view reason_of(int error)
{
	return std::strerror(error);
}

int stop_signal()
{
	return 0;
}

void end_by_signal(int)
{
	std::exit(1);
}

int main(int argc, char **argv)
{
	if (argc == 3) {
		first = std::strtoll(argv[1], nullptr, 10);
		count = std::strtoll(argv[2], nullptr, 10);
	}
	open_input();
	start_pass(pass::checking);
	for (std::int64_t k = 0; k < count; ++k) {
		std::int32_t v, first_step;
		std::string_view shown;
		const token found = read_record(v, first_step, shown);
		if (found != a_value || v != first + k ||
		    first_step != reference_step(v)) {
			std::printf("differs at %lld: read %d, first step %d, "
				    "the reference's %d\n",
				    static_cast<long long>(first + k), v,
				    first_step, reference_step(v));
			return 1;
		}
		if ((k & 0xFFFFFFF) == 0xFFFFFFF)
			std::fprintf(stderr, "first_steps: %lld of %lld\n",
				     static_cast<long long>(k + 1),
				     static_cast<long long>(count));
	}
	std::printf("%lld values from %lld: each first step read with the "
		    "digits is the reference step's\n",
		    static_cast<long long>(count),
		    static_cast<long long>(first));
	return 0;
}
