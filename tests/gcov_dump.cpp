// Preloaded into kiv built for coverage (tests/coverage): a run that ends
// by _Exit(), _exit() or raise() writes its coverage first, as one that
// returns from main() or calls exit() does by itself; but not one under a
// file-size limit.  The program must
// export __gcov_dump (-rdynamic, -Wl,--undefined=__gcov_dump).

#include <csignal>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// libgcov is part of the program, and makes its calls through what is
// preloaded: the calls tests/fail_calls.cpp fails are kiv's alone.
using call = void (*)();

// Under a file-size limit libgcov would write part of what it keeps, and
// spoil it for every run after: such a run's coverage goes nowhere.
void stop_failing_calls()
{
	struct rlimit size;
	if (getrlimit(RLIMIT_FSIZE, &size) == 0 &&
	    size.rlim_cur != RLIM_INFINITY)
		setenv("GCOV_PREFIX", "/dev/null/limited", 1);
	if (const auto stop = reinterpret_cast<call>(
		dlsym(RTLD_DEFAULT, "fail_no_more_calls")))
		stop();
}

void dump_coverage()
{
	stop_failing_calls();
	if (const auto dump =
		reinterpret_cast<call>(dlsym(RTLD_DEFAULT, "__gcov_dump")))
		dump();
}

// A run that ends by exit() writes its coverage after the handlers that
// atexit() set, this one among them.
__attribute__((constructor)) void stop_failing_calls_at_exit()
{
	std::atexit(stop_failing_calls);
}

template <typename Call> Call real(const char *name)
{
	return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

void _exit(int status)
{
	dump_coverage();
	real<void (*)(int)>("_exit")(status);
	for (;;) {
	}
}

void _Exit(int status) noexcept
{
	dump_coverage();
	real<void (*)(int)>("_Exit")(status);
	for (;;) {
	}
}

int raise(int signal) noexcept
{
	dump_coverage();
	return real<int (*)(int)>("raise")(signal);
}

} // extern "C"
